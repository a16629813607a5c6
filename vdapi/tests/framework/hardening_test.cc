// What an unproved or ordinary peer can make a daemon do, each attack run
// as a real client against a real listener beside the legitimate case:
// 64 clients of one address are all served, a request naming another user is refused or
// rewritten before any transaction sees it, a refused request changes no
// version, served and unserved codes look alike to a peer outside the
// cluster, and a record asking for more objects than its bytes back is
// given up.
#include "vdapi/tests/framework/hardened_daemon.h"

namespace {

using namespace vd_hardening;

class HardeningTest : public HardeningFixture {};

TEST_F(HardeningTest, SixtyFourClientsOfOneAddressAreAllServed) {
  withDaemon([&](HardenedDaemon&, int port) {
    std::atomic<int> served{0};
    std::vector<std::string> errors(64);
    std::vector<std::thread> clients;
    for (int i = 0; i < 64; ++i) {
      clients.emplace_back([&, i] {
        Client c(kNode2, "node2", port);
        if (!c.ok) {
          errors[i] = c.error;
          return;
        }
        if (request(c.s, kEcho) == 1) ++served;
      });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(served.load(), 64);
    for (const std::string& e : errors) EXPECT_EQ(e, "");
  });
}

TEST_F(HardeningTest, AHugeHelloHostIsRefusedUnread) {
  withDaemon([&](HardenedDaemon&, int port) {
    int fd = vd_test::connectTcp(kAttacker, kNode1, port);
    ASSERT_GE(fd, 0);
    // A record claiming a 16 MiB host name: refused from its length word.
    const unsigned char head[] = {0x00, 0x10, 0x00, 0x10, 0x56, 0x44, 0x4E, 0x31, 0, 0, 0, 121, 0x00, 0xFF, 0xFF, 0xF0};
    ASSERT_EQ(::send(fd, head, sizeof head, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof head));
    EXPECT_TRUE(vd::pollReady(fd, POLLIN, 4 * kStreamTimeout));
    char byte;
    EXPECT_LE(::recv(fd, &byte, 1, MSG_DONTWAIT), 0) << "the connection is closed without an answer";
    ::close(fd);
    Client c(kNode2, "node2", port);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(request(c.s, kEcho), 1);
  });
}

// A daemon that lets named outside hosts reach a hello (the queue
// daemon's table serves some codes to them): the others' codes look alike.
TEST_F(HardeningTest, ServedAndUnservedCodesLookAlikeOutsideTheCluster) {
  withDaemon(
      [&](HardenedDaemon&, int port) {
        for (int code : {kEcho, kUnserved}) {
          SCOPED_TRACE(code);
          Client outside(kNode3, "node3", port);
          ASSERT_TRUE(outside.ok) << outside.error;
          EXPECT_EQ(request(outside.s, code), -100);
          Client inside(kNode2, "node2", port);
          ASSERT_TRUE(inside.ok) << inside.error;
          EXPECT_EQ(request(inside.s, code), code == kEcho ? 1 : -100);
        }
      },
      true);
}

TEST_F(HardeningTest, OnlyAnAdmittedDaemonRequestRecordsItsVersion) {
  const vd_test::TestUser& user = vd_test::testUser(0);
  withDaemon([&](HardenedDaemon& d, int port) {
    Machine* node2 = Machine::get_machine("node2");
    Machine* self = Machine::get_machine("node1");
    ASSERT_NE(node2, nullptr);
    ASSERT_NE(self, nullptr);
    node2->setLastKnownVersion(0);
    self->setLastKnownVersion(0);
    std::string unix_path = d.unix_path_;
    // An ordinary user: refused (CmOnly) and admitted (Echo) requests, over
    // TCP with version 7 and over the Unix socket with -1.
    pid_t pid = vd_test::startAs(user, [&] {
      Client tcp(kNode2, "node2", port);
      if (!tcp.ok) return 10;
      if (request(tcp.s, kCmOnly, 7) != -100) return 11;
      Client tcp2(kNode2, "node2", port);
      if (!tcp2.ok || request(tcp2.s, kEcho, 7) != 1) return 12;
      Client local(unix_path);
      if (!local.ok) return 13;
      if (request(local.s, kCmOnly, -1) != -100) return 14;
      Client local2(unix_path);
      if (!local2.ok || request(local2.s, kEcho, -1) != 1) return 15;
      return 0;
    });
    EXPECT_EQ(vd_test::waitChild(pid), 0);
    EXPECT_EQ(node2->getLastKnownVersion(), 0);
    EXPECT_EQ(self->getLastKnownVersion(), 0);
    // A daemon (root here) tells its version.
    Client daemon(kNode2, "node2", port);
    ASSERT_TRUE(daemon.ok) << daemon.error;
    EXPECT_EQ(request(daemon.s, kEcho, 7), 1);
    EXPECT_EQ(node2->getLastKnownVersion(), 7);
  });
}

TEST_F(HardeningTest, ARequestNamingAnotherUserIsRefusedOrRewritten) {
  const vd_test::TestUser& user = vd_test::testUser(0);
  const vd_test::TestUser& other = vd_test::testUser(1);
  auto query = [](int uid, const char* name) {
    QueryParms q;
    q.setUid(uid);
    q.userName() = name;
    datum unused{nullptr, 0};
    VdBufferStream enc(&unused);
    Element* e = &q;
    EXPECT_EQ(enc.route(e), 1);
    return bytesOf(enc);
  };
  withDaemon([&](HardenedDaemon& d, int port) {
    std::string unix_path = d.unix_path_;
    std::vector<char> claims_other = query(static_cast<int>(other.uid), other.name.c_str());
    std::vector<char> wrong_name = query(static_cast<int>(user.uid), other.name.c_str());
    pid_t pid = vd_test::startAs(user, [&] {
      for (int transport = 0; transport < 2; ++transport) {
        Client a = transport ? Client(unix_path) : Client(kNode2, "node2", port);
        if (!a.ok) return 20 + transport;
        // Naming another uid: the record is refused before the
        // transaction sees it.
        if (request(a.s, kQueryOwner, vd::kProtocolVersion, claims_other) != -2) return 30 + transport;
        // Its own uid under another name: the name becomes its own.
        Client b = transport ? Client(unix_path) : Client(kNode2, "node2", port);
        if (!b.ok || request(b.s, kQueryOwner, vd::kProtocolVersion, wrong_name) != static_cast<int>(getuid())) {
          return 40 + transport;
        }
      }
      return 0;
    });
    EXPECT_EQ(vd_test::waitChild(pid), 0);
    EXPECT_EQ(g_decoded_user_name, user.name);
    // A daemon relaying for a user is believed.
    Client daemon(kNode2, "node2", port);
    ASSERT_TRUE(daemon.ok) << daemon.error;
    EXPECT_EQ(request(daemon.s, kQueryOwner, vd::kProtocolVersion, claims_other), static_cast<int>(other.uid));
    EXPECT_EQ(g_decoded_user_name, other.name);
  });
}

TEST_F(HardeningTest, ARecordAskingForMoreThanItsBytesBackIsGivenUp) {
  const vd_test::TestUser& user = vd_test::testUser(0);
  // The daemon reads the record while it decodes: on a loaded machine a
  // short time-out could end the read before the budget does.
  useStreamTimeout(60);
  withDaemon([&](HardenedDaemon& d, int) {
    // Over the Unix socket: the framework serves its requests as a TCP
    // peer's, and no munged is needed for the proof of the peer.
    std::string unix_path = d.unix_path_;
    pid_t pid = vd_test::startAs(user, [&] {
      // A million empty jobs in 8 MB: far more memory than 8 MB backs.
      Client attack(unix_path);
      if (!attack.ok) return 10;
      // Waits for the daemon's verdict however slowly it decodes.
      attack.s.setTimeout(120);
      if (request(attack.s, kDecode, vd::kProtocolVersion, emptyJobs(1000000)) != -100) return 11;
      // A hundred of them are an ordinary request.
      Client fine(unix_path);
      if (!fine.ok) return 12;
      if (request(fine.s, kDecode, vd::kProtocolVersion, emptyJobs(100)) != 1) return 13;
      return 0;
    });
    EXPECT_EQ(vd_test::waitChild(pid), 0) << log();
  });
  std::string text = log();
  EXPECT_NE(text.find("is over its decoding budget; closed"), std::string::npos) << text;
  EXPECT_NE(text.find("command 95 from uid " + std::to_string(user.uid)), std::string::npos) << text;
}

}  // namespace
