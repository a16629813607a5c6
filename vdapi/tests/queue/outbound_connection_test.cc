// The client connection against the scripted peer: the hello proves both
// ends, a request and its answer travel, and the peer's misbehaviour
// reaches the caller as a failure with a reason, never a hang.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "vdapi/queue/outbound_connection.h"
#include "vdapi/tests/queue/queue_test_support.h"

namespace {

using vd_test::Misbehaviour;
using vd_test::ScriptedPeer;
using vd_test::ScriptedRequest;

class OutboundConnectionTest : public vd_test::QueueTest {};

TEST_F(OutboundConnectionTest, RequestIsServedAndAnswered) {
  ScriptedPeer peer(vd_test::kPeerAddress);
  std::string seenHost;
  peer.on(77, [&](ScriptedRequest& r) {
    int v = 0;
    ASSERT_TRUE(r.readInt(v));
    seenHost = r.peer.host.c_str();
    r.answerInt(v + 1);
  });
  ASSERT_EQ(peer.start(), "");
  string why;
  auto c = vd::OutboundConnection::open("node2", peer.port(), 2, &why);
  ASSERT_TRUE(c) << why.c_str();
  EXPECT_STREQ(c->server().host.c_str(), "node2");
  ASSERT_EQ(c->beginTransaction(77, 0x24000000 | 77), 1);
  int v = 41;
  ASSERT_TRUE(xdr_int(c->stream().xdrs(), &v));
  ASSERT_TRUE(c->stream().endofrecord(1));
  c->stream().decode();
  int answer = 0;
  ASSERT_TRUE(xdr_int(c->stream().xdrs(), &answer));
  EXPECT_EQ(answer, 42);
  EXPECT_EQ(seenHost, "node1");
  EXPECT_TRUE(peer.waitServed(77, 1));
  EXPECT_TRUE(peer.waitServed(77, 1));
  EXPECT_EQ(peer.served(77), 1);
}

TEST_F(OutboundConnectionTest, NobodyListeningFailsWithReason) {
  ScriptedPeer peer(vd_test::kPeerAddress);
  ASSERT_EQ(peer.start(), "");
  int port = peer.port();
  peer.stop();
  string why;
  EXPECT_FALSE(vd::OutboundConnection::open("node2", port, 2, &why));
  EXPECT_NE(why.find("cannot connect"), -1) << why.c_str();
  EXPECT_FALSE(vd::OutboundConnection::open("no-such-host.invalid", port, 2, &why));
  EXPECT_FALSE(vd::OutboundConnection::open("node2", 0, 2, &why));
}

// Each misbehaviour at the hello fails the open within the time-outs.
TEST_F(OutboundConnectionTest, MisbehavingHelloFails) {
  for (Misbehaviour m : {Misbehaviour::kNeverAnswer, Misbehaviour::kCloseAtOnce, Misbehaviour::kRefuseHello}) {
    ScriptedPeer peer(vd_test::kPeerAddress);
    peer.misbehave(m);
    ASSERT_EQ(peer.start(), "");
    string why;
    EXPECT_FALSE(vd::OutboundConnection::open("node2", peer.port(), 2, &why)) << static_cast<int>(m);
    EXPECT_NE(why.length(), 0);
    EXPECT_EQ(peer.authenticated(), 0);
  }
}

TEST_F(OutboundConnectionTest, CloseAfterHeaderFailsTheAnswer) {
  ScriptedPeer peer(vd_test::kPeerAddress);
  peer.misbehave(Misbehaviour::kCloseAfterHeader);
  ASSERT_EQ(peer.start(), "");
  string why;
  auto c = vd::OutboundConnection::open("node2", peer.port(), 2, &why);
  ASSERT_TRUE(c) << why.c_str();
  ASSERT_EQ(c->beginTransaction(77, 77), 1);
  ASSERT_TRUE(c->stream().endofrecord(1));
  c->stream().decode();
  int answer = 0;
  EXPECT_FALSE(xdr_int(c->stream().xdrs(), &answer));
  EXPECT_EQ(peer.headers(77), 1);
  EXPECT_TRUE(peer.waitServed(77, 0));
  EXPECT_EQ(peer.served(77), 0);
}

// A client that connects from its configured address and closes first
// leaves each local port in TIME_WAIT for a minute. With the port picked
// at connect time the kernel reuses such a port for the same destination
// once it is a second old; picked at bind time it is barred, and a busy
// submitter runs out of ports. Shown in a network namespace of its own
// whose local port range holds eight ports.
TEST_F(OutboundConnectionTest, ClosedConnectionsDoNotUseUpTheLocalPorts) {
  constexpr int kPorts = 8;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(10);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo = {};
    strcpy(lo.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &lo) != 0) _exit(11);
    lo.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &lo) != 0) _exit(11);
    close(s);
    {
      std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
      // One more for the peer's listening port.
      range << "40000 " << 40000 + kPorts << "\n";
      if (!range.flush()) _exit(12);
    }
    ScriptedPeer peer(vd_test::kPeerAddress);
    if (peer.start() != "") _exit(13);
    // The kernel reuses a port in TIME_WAIT once its last timestamp is more
    // than a second old, and a loaded machine may close the peer's side
    // late: each connection is tried again for a while. Barred ports stay
    // barred for the whole minute of TIME_WAIT.
    auto round = [&] {
      for (int i = 0; i < kPorts; ++i) {
        string why;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!vd::OutboundConnection::open("node2", peer.port(), 2, &why)) {
          if (std::chrono::steady_clock::now() > until) {
            fprintf(stderr, "connection %d: %s\n", i, why.c_str());
            return false;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
      return true;
    };
    if (!round()) _exit(14);
    if (!round()) _exit(15);
    peer.stop();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // 10-13: the namespace or the peer could not be set up; 14: the first
  // eight connections failed; 15: the ports were used up.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
