// The client connection against the scripted peer: the hello proves both
// ends, a request and its answer travel, and the peer's misbehaviour
// reaches the caller as a failure with a reason, never a hang.
#include <gtest/gtest.h>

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

}  // namespace
