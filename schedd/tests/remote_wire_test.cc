// Who reaches the remote command road's codes, and the answers' last hop,
// with real processes on a group of two clusters and a described one: a
// real Vandl_schedd on one gateway, scripted peers (vdpeer) as every other
// party. c1 {c1n1 gateway of c1, c1n2}, c2 {c2n1, c2n2 inbound and
// outbound, c2n3 inbound}, c3 described only.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/bounded_wait.h"
#include "tests/support/cluster_group.h"
#include "tests/support/test_users.h"
#include "tests/support/vdpeer_process.h"

namespace {

using vd_test::ClusterGroup;
using vd_test::GroupMember;
using vd_test::jsonField;
using vd_test::TestCluster;
using vd_test::VdPeerProcess;

const char kSchedd[] = VD_TEST_BIN_DIR "/Vandl_schedd";
constexpr int kListenerPort = 40123;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

GroupMember member(int machines, std::vector<int> inbound, std::vector<int> outbound) {
  GroupMember m;
  m.machines = machines;
  m.inbound = std::move(inbound);
  m.outbound = std::move(outbound);
  m.options.debug = "D_FULLDEBUG D_MUSTER D_DAEMON";
  m.options.config_extra = "STREAM_TIMEOUT = 5\nCONNECT_TIMEOUT = 3\nTIMER_SCALE = 10\nMAX_SCHEDD_LOG = 200000000\n";
  return m;
}

class RemoteWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
    GroupMember c1 = member(2, {1}, {1});
    // c1n2 is the home of moved jobs: a queue daemon of c1.
    c1.options.machine_extra[2] = "    schedd_host = true\n";
    GroupMember c3 = member(1, {}, {1});
    c3.stanza_only = true;
    group_ = std::make_unique<ClusterGroup>(std::vector<GroupMember>{c1, member(3, {2, 3}, {2}), c3});
    ASSERT_TRUE(group_->ok()) << group_->why();
  }
  TestCluster& cluster(int k) { return group_->cluster(k); }
  VdPeerProcess& peer(int k, int i, const std::vector<std::string>& args = {}) {
    peers_.push_back(std::make_unique<VdPeerProcess>(cluster(k), i, args));
    EXPECT_TRUE(peers_.back()->ok());
    return *peers_.back();
  }
  void startSchedd(int k, int i) {
    ASSERT_NE(cluster(k).startDaemon(i, kSchedd), nullptr);
    ASSERT_EQ(cluster(k).waitForLog(i, "SCHEDD", "VANDL_SCHEDD STARTING UP"), "");
    ASSERT_EQ(cluster(k).waitForPort(i, 9605), "");
  }
  std::string log(int k, int i) { return TestCluster::read(cluster(k).logFile(i, "SCHEDD")); }
  // A record for cluster c2 from vdtest1 of c1, as c1n1 passes it on.
  std::string record(const std::string& extra = "") {
    const vd_test::TestUser& u = vd_test::testUser(0);
    return "ctxi:43:Uid=" + std::to_string(u.uid) + ";UserName=" + u.name +
           ";Route.OrigClusterName=c1;Route.RemoteClusterName=c2;Route.OrigHostName=c1n2;Route.SocketPort=" +
           std::to_string(kListenerPort) + ";Route.LocalOutboundSchedd=c1n1;Route.ReturnNonce=token" + extra;
  }
  // The outcome of `p`'s last send of `code`.
  std::string sent(VdPeerProcess& p, int code, int nth = 1) {
    std::string why;
    std::string line = p.waitLine({jsonField("dir", "out"), jsonField("code", code)}, 30, nth, &why);
    return line.empty() ? why : line;
  }

  std::unique_ptr<ClusterGroup> group_;
  std::vector<std::unique_ptr<VdPeerProcess>> peers_;
};

// At c2n2: root on c1n1, c1's outbound gateway, passes 142 and its answer
// comes back to c1n1; c1's gateway naming another cluster is answered 2;
// root on c1n2, no gateway, and vdtest1 on the gateway reach no row; a
// daemon of another cluster never passes 135.
TEST_F(RemoteWireTest, OnlyTheIssuingClustersOutboundDaemonPassesScheddRemoteCmd) {
  VdPeerProcess& gateway = peer(1, 1);
  ASSERT_EQ(gateway.command("listen 9605"), "");
  ASSERT_EQ(gateway.command("rule 136 read elem,eor answer int:1"), "");
  startSchedd(2, 2);

  // An unknown query code: the dispatch answers 3867-851 at once, through
  // c1n1.
  ASSERT_EQ(gateway.command("send c2n2 9605 142 expect int " + record(";Route.QueryOrigCmd=77")), "");
  EXPECT_TRUE(has(sent(gateway, 142), "\"answer\":[0]")) << sent(gateway, 142);
  std::string back = gateway.waitLine({jsonField("dir", "in"), jsonField("code", 136)}, 30);
  EXPECT_TRUE(has(back, "\"host\":\"c2n2\"")) << back;
  EXPECT_EQ(cluster(2).waitForLog(2, "SCHEDD", "Error receiving the query orig cmd"), "");
  EXPECT_TRUE(has(log(2, 2), "3867-851 An error occurred processing the remote command in this cluster."));

  // Naming c3: answered 2, nothing mapped or dispatched.
  ASSERT_EQ(gateway.command("send c2n2 9605 142 expect int " +
                            std::string(record(";Route.QueryOrigCmd=77")).replace(record().find("=c1;"), 4, "=c3;")),
            "");
  EXPECT_TRUE(has(sent(gateway, 142, 2), "\"answer\":[2]")) << sent(gateway, 142, 2);
  EXPECT_EQ(cluster(2).waitForLog(2, "SCHEDD", "c1n1 is a queue daemon of cluster c1, not of c3"), "");
  EXPECT_EQ(countOf(log(2, 2), "Error receiving the query orig cmd"), 1u);

  // Root on c1n2 and vdtest1 on c1n1 reach nothing: closed unserved, no
  // filter line (the framework's marker), nothing dispatched.
  VdPeerProcess& root2 = peer(1, 2);
  VdPeerProcess& user1 = peer(1, 1, {"--user", vd_test::testUser(0).name});
  int filtered = static_cast<int>(countOf(log(2, 2), "Filter prevented transaction from executing"));
  for (VdPeerProcess* p : {&root2, &user1}) {
    for (int code : {142, 136}) {
      SCOPED_TRACE(code);
      ASSERT_EQ(p->command("send c2n2 9605 " + std::to_string(code) + " expect int " + record()), "");
      EXPECT_TRUE(has(sent(*p, code), "\"outcome\":\"closed\"")) << sent(*p, code);
    }
  }
  // Another cluster's daemon at 135: the filter refuses it.
  ASSERT_EQ(gateway.command("send c2n2 9605 135 expect int " + record()), "");
  EXPECT_TRUE(has(sent(gateway, 135), "\"outcome\":\"closed\"")) << sent(gateway, 135);
  EXPECT_TRUE(vd_test::waitUntil([&] {
    return static_cast<int>(countOf(log(2, 2), "Filter prevented transaction from executing")) == filtered + 1;
  }));
  EXPECT_EQ(countOf(log(2, 2), "Error receiving the query orig cmd"), 1u);
}

// At c1n1, the relaying gateway: an answer goes on to the waiting host
// only when it comes from the cluster it names and names a machine of c1;
// the answer to a move also starts the removal of the job at its home, a
// queue daemon of c1, six attempts when that never answers 1.
TEST_F(RemoteWireTest, AnAnswerIsRelayedOnlyFromItsClusterToAMachineHere) {
  VdPeerProcess& home = peer(1, 2);  // the command's host and the moved job's queue daemon
  ASSERT_EQ(home.command("listen " + std::to_string(kListenerPort)), "");
  ASSERT_EQ(home.command("listen 9605"), "");
  ASSERT_EQ(home.command("rule 136 read elem,eor answer int:1"), "");
  ASSERT_EQ(home.command("rule 144 read str,int,str,eor answer int:0"), "");
  startSchedd(1, 1);
  VdPeerProcess& c2gateway = peer(2, 2);
  auto answer = [&](const std::string& fields) {
    return "ctxi:115:Rc=-9;ClusterName=c2;SocketPort=" + std::to_string(kListenerPort) + ";Nonce=token;" + fields;
  };
  const struct {
    const char* what;
    std::string body;
    bool relayed;
    const char* logged;
  } kCases[] = {
      {"to the waiting host", answer("DestHostName=c1n2;Messages=first"), true, ""},
      {"to a machine of the sending cluster", answer("DestHostName=c2n1;Messages=second"), false,
       "Could not obtain machine object for host c2n1"},
      {"to a host of no cluster", answer("DestHostName=nowhere;Messages=third"), false,
       "Could not obtain machine object for host nowhere"},
      {"naming another cluster", answer("DestHostName=c1n2;Messages=fourth").replace(answer("").find("=c2;"), 4, "=c3;"),
       false, "the answer names cluster c3"},
  };
  int relays = 0, n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c2gateway.command("send c1n1 9605 136 expect int " + c.body), "");
    EXPECT_TRUE(has(sent(c2gateway, 136, ++n), "\"answer\":[1]")) << sent(c2gateway, 136, n);
    if (c.relayed) {
      std::string line = home.waitLine({jsonField("dir", "in"), jsonField("code", 136)}, 30, ++relays);
      EXPECT_TRUE(has(line, "\"host\":\"c1n1\"")) << line;
    } else {
      EXPECT_EQ(cluster(1).waitForLog(1, "SCHEDD", c.logged), "");
    }
  }
  // The move's answer: the relay, then 144 with the record's 0 and its
  // token (the move's), six times.
  ASSERT_EQ(c2gateway.command("send c1n1 9605 136 expect int ctxi:161:Rc=0;Cmd=143;Flags=1;ClusterName=c2;DestHostName=c1n2;"
                              "SocketPort=" + std::to_string(kListenerPort) + ";Nonce=token;JobId=c1n2.5;JobHost=c1n2"),
            "");
  EXPECT_NE(home.waitLine({jsonField("dir", "in"), jsonField("code", 136)}, 30, ++relays), "");
  std::string removal = home.waitLine({jsonField("dir", "in"), jsonField("code", 144)}, 60, 6);
  EXPECT_TRUE(has(removal, "\"items\":[\"c1n2.5\",0,\"token\",\"eor\"]")) << removal;
  EXPECT_EQ(cluster(1).waitForLog(1, "SCHEDD", "Could not send cancel order for job c1n2.5 to schedd on c1n2."), "");
  EXPECT_EQ(home.linesWith({jsonField("dir", "in"), jsonField("code", 144)}).size(), 6u);

  // Flags 0, the information bit, or a home that is no queue daemon here:
  // only the relay.
  for (const char* fields : {"Flags=0;JobHost=c1n2", "Flags=3;JobHost=c1n2", "Flags=1;JobHost=c2n1"}) {
    SCOPED_TRACE(fields);
    ASSERT_EQ(c2gateway.command("send c1n1 9605 136 expect int ctxi:161:Rc=0;Cmd=143;ClusterName=c2;DestHostName=c1n2;"
                                "SocketPort=" + std::to_string(kListenerPort) + ";Nonce=token;JobId=c1n2.6;" + fields),
              "");
    EXPECT_NE(home.waitLine({jsonField("dir", "in"), jsonField("code", 136)}, 30, ++relays), "");
  }
  // A last move orders the removals: its 144 comes after any of those.
  ASSERT_EQ(c2gateway.command("send c1n1 9605 136 expect int ctxi:161:Rc=0;Cmd=143;Flags=1;ClusterName=c2;DestHostName=c1n2;"
                              "SocketPort=" + std::to_string(kListenerPort) + ";Nonce=token;JobId=c1n2.7;JobHost=c1n2"),
            "");
  EXPECT_NE(home.waitLine({jsonField("dir", "in"), jsonField("code", 144), "c1n2.7"}, 60), "");
  EXPECT_TRUE(home.linesWith({jsonField("dir", "in"), jsonField("code", 144), "c1n2.6"}).empty());
  EXPECT_TRUE(has(log(1, 1), "Could not obtain machine object for host c2n1")) << "the home that is no queue daemon";
}

}  // namespace
