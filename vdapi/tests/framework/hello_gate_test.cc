// The way in before a peer is proved, under attack from real clients,
// beside the legitimate case: 300 connections from a cluster machine's own
// address (hellos dripped a byte a second, a user's proved connections
// that then send nothing or drip a request's body) keep neither a daemon
// of that machine nor another user out, and the dripped hellos are closed
// at their deadline; 200 dripping connections from addresses without a
// name, and one from a named host outside the cluster, are refused at
// accept; the refusals take a line per address and interval.
#include <fcntl.h>

#include <chrono>
#include <thread>

#include "tests/support/bounded_wait.h"
#include "vdapi/log/refusal_log.h"
#include "vdapi/sync/clock.h"
#include "vdapi/tests/framework/hardened_daemon.h"

namespace {

using namespace vd_hardening;

class HelloGateTest : public HardeningFixture {
 protected:
  vd_test::TempDir programs_;
};

// A valid hello's first bytes: its record mark and the magic.
const unsigned char kHelloStart[] = {0x80, 0, 0, 40, 0x56, 0x44, 0x4E, 0x31, 0, 0, 0, 121};

// True once the daemon has closed `fd` (within `seconds`).
bool closedByDaemon(int fd, int seconds) {
  if (!vd::pollReady(fd, POLLIN, seconds)) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// A legitimate request that must be served within `seconds`: its stream
// gives up after that long.
bool servedWithin(Client& c, int seconds) {
  if (!c.ok) return false;
  c.s.setTimeout(seconds);
  return request(c.s, kEcho) == 1;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(HelloGateTest, ThreeHundredConnectionsFromAMachinesOwnAddressKeepNeitherItsDaemonsNorOtherUsersOut) {
  // Long enough that a legitimate request queued behind the attack would
  // miss its few seconds.
  constexpr int kTimeout = 20;
  useStreamTimeout(kTimeout);
  withDaemon([&](HardenedDaemon& d, int port) {
    vd::setTimerScale(60);  // refusal counts after a second
    // 200 hellos dripped by root from node2, a byte a second.
    std::vector<int> drips;
    for (int i = 0; i < 200; ++i) {
      int fd = vd_test::connectTcp(kNode2, kNode1, port);
      ASSERT_GE(fd, 0);
      drips.push_back(fd);
    }
    auto dripStart = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    std::thread dripper([&] {
      for (size_t at = 0; !stop && at < sizeof kHelloStart; ++at) {
        for (int fd : drips) (void)!::send(fd, &kHelloStart[at], 1, MSG_NOSIGNAL);
        for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    // 100 proved connections of an ordinary user from node2: 60 send
    // nothing after their hello, 40 drip the body of a request.
    const std::string client = vd_test::copyForAnyUser(VD_HELLO_CLIENT, programs_.path());
    const std::string p = std::to_string(port);
    int idleInput = -1, dripInput = -1;
    pid_t idle =
        startProgramAs(vd_test::testUser(0), client, {"tcp", kNode2, "node2", kNode1, p, "idle", "60"}, &idleInput);
    pid_t dripping =
        startProgramAs(vd_test::testUser(0), client, {"tcp", kNode2, "node2", kNode1, p, "dripbody", "40"}, &dripInput);
    ASSERT_GT(idle, 0);
    ASSERT_GT(dripping, 0);
    EXPECT_TRUE(vd_test::waitUntil([&] { return d.waitingCount() >= 150; }, 60)) << d.waitingCount();
    EXPECT_TRUE(vd_test::waitUntil([&] { return d.parkedCount() > 0; }, 60)) << "the user's share is used";

    // Throughout: a daemon of node2 (root) and another user are served
    // within a few seconds.
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(round);
      Client daemon(kNode2, "node2", port);
      EXPECT_TRUE(servedWithin(daemon, 5)) << daemon.error;
      int none = -1;
      pid_t other = startProgramAs(vd_test::testUser(1), client, {"tcp", kNode2, "node2", kNode1, p, "echo"}, &none);
      ::close(none);
      EXPECT_EQ(vd_test::waitChild(other), 0) << "another user was not served within 5 s";
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_EQ(d.helloCount(), 0) << "dripped hellos hold no hello slot";
    EXPECT_LE(d.connectionCount(), NetProcess::MAX_WORKING_PER_USER + 1) << "one user holds its share of the slots";

    // The dripped hellos are closed at their deadline, a time-out after
    // their accept, unread.
    for (size_t i = 0; i < drips.size(); i += 20) {
      EXPECT_TRUE(closedByDaemon(drips[i], 3 * kTimeout)) << "dripped hello " << i << " was never cut";
    }
    auto cut = std::chrono::steady_clock::now() - dripStart;
    EXPECT_GE(cut, std::chrono::seconds(kTimeout - 2)) << "cut before its deadline";
    // Their count follows once the interval of the first line is over.
    EXPECT_TRUE(
        vd_test::waitUntil([&] { return log().find("more refusals from 127.31.0.12") != std::string::npos; }, 20));
    stop = true;
    dripper.join();
    for (int fd : drips) ::close(fd);
    ::close(idleInput);
    ::close(dripInput);
    EXPECT_EQ(vd_test::waitChild(idle), 0) << "every connection of the user was proved";
    EXPECT_EQ(vd_test::waitChild(dripping), 0) << "every connection of the user was proved";
  });
  // 200 refusals from one address, a few lines: the first of each
  // interval, then its count.
  std::string text = log();
  EXPECT_GE(count(text, "refused (-4: no hello within the time-out)"), 1u) << text;
  EXPECT_LE(count(text, "refused (-4: no hello within the time-out)"), 10u) << text;
  EXPECT_NE(text.find("more refusals from 127.31.0.12 in the last"), std::string::npos) << text;
  vd::setTimerScale(1);
}

TEST_F(HelloGateTest, DripsFromAddressesWithoutANameOrOutsideTheClusterAreRefusedAtAccept) {
  withDaemon([&](HardenedDaemon&, int port) {
    // 10 addresses in no hosts line, 20 dripping connections each, and a
    // named host that is no machine of the cluster.
    std::vector<std::pair<std::string, int>> drips;
    for (int a = 0; a < 10; ++a) {
      std::string from = "127.31.0." + std::to_string(100 + a);
      for (int i = 0; i < 20; ++i) {
        int fd = vd_test::connectTcp(from.c_str(), kNode1, port);
        ASSERT_GE(fd, 0);
        (void)!::send(fd, kHelloStart, 4, MSG_NOSIGNAL);
        drips.emplace_back(from, fd);
      }
    }
    int outside = vd_test::connectTcp(kNode3, kNode1, port);
    ASSERT_GE(outside, 0);
    // A cluster client is served at once meanwhile.
    Client node2(kNode2, "node2", port);
    EXPECT_TRUE(servedWithin(node2, 5)) << node2.error;
    // Each is closed without ever being read.
    for (auto& [from, fd] : drips) EXPECT_TRUE(closedByDaemon(fd, 20)) << from;
    EXPECT_TRUE(closedByDaemon(outside, 20));
    for (auto& [from, fd] : drips) ::close(fd);
    ::close(outside);
  });
  // One line for each address in the interval, whatever of its 20
  // refusals it names; no address was ever read.
  std::string text = log();
  for (int a = 0; a < 10; ++a) {
    std::string from = "127.31.0." + std::to_string(100 + a);
    EXPECT_EQ(count(text, "connection from " + from + " refused at accept"), 1u) << from << "\n" << text;
  }
  EXPECT_NE(text.find("has no forward-confirmed name"), std::string::npos) << text;
  EXPECT_EQ(text.find("no readable hello"), std::string::npos) << text;
  EXPECT_NE(text.find("refused at accept: 127.31.0.14 is node3, no machine of the cluster"), std::string::npos) << text;
}

}  // namespace
