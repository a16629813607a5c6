// The remote command road between whole clusters of one host: commands of
// cluster c1 addressed to cluster c2, through c1's outbound and c2's
// inbound queue daemons and back, with the user mapper, over TLS, and with
// queue daemons killed on the way.
//
// The group: c1 {c1n1 the central manager, a queue daemon inbound and
// outbound for c2, a machine daemon; c1n2 a queue daemon and a machine
// daemon}; c2 {c2n1 the central manager with a machine daemon; c2n2 and
// c2n3 inbound queue daemons, in that order, c2n2 also outbound}; c3 with
// no inbound_hosts and c4 with an inbound host that runs nothing, both
// described only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/road_group.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/test_users.h"
#include "tests/support/vdpeer_process.h"

namespace vd_e2e {
namespace {

using vd_test::ClusterGroup;
using vd_test::CommandResult;
using vd_test::GroupMember;
using vd_test::TestCluster;

constexpr int kVdtest1 = 0;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

GroupMember described(int machines, std::vector<int> inbound, std::vector<int> outbound) {
  GroupMember m;
  m.machines = machines;
  m.inbound = std::move(inbound);
  m.outbound = std::move(outbound);
  m.options.debug = "D_FULLDEBUG D_MUSTER D_SCHEDD";
  m.options.config_extra = "MAX_SCHEDD_LOG = 200000000\nREMOTE_CMD_TIMEOUT = 60\n";
  return m;
}

RoadSpec road(std::vector<int> startds, std::vector<int> schedds) {
  RoadSpec s;
  s.startds = std::move(startds);
  s.schedds = std::move(schedds);
  return s;
}

// The four members of the header; `change` may alter them before the
// group is made.
std::vector<RoadGroupMember> fourClusters() {
  RoadGroupMember c1{described(2, {1}, {1}), road({1, 2}, {1, 2})};
  RoadGroupMember c2{described(3, {2, 3}, {2}), road({1}, {2, 3})};
  RoadGroupMember c3{described(1, {}, {1}), {}};
  c3.cluster.stanza_only = true;
  RoadGroupMember c4{described(1, {1}, {1}), {}};
  c4.cluster.stanza_only = true;
  return {c1, c2, c3, c4};
}

// What the request client printed, by key.
struct ClientAnswer {
  int exit = -1;
  std::string status, rc, type, messages, error, ack, all;
};

ClientAnswer parse(const CommandResult& r) {
  ClientAnswer a;
  a.exit = r.status;
  a.all = r.out + r.err;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    std::string key = line.substr(0, eq), value = eq == std::string::npos ? "" : line.substr(eq + 1);
    if (key == "status") a.status = value;
    if (key == "rc") a.rc = value;
    if (key == "type") a.type = value;
    if (key == "messages") a.messages = value;
    if (key == "error") a.error = value;
    if (key == "ack") a.ack = value;
  }
  return a;
}

class MulticlusterRoadTest : public ::testing::Test {
 protected:
  void SetUp() override { VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers()); }
  void make(std::vector<RoadGroupMember> members) {
    group_ = std::make_unique<RoadGroup>(std::move(members));
    ASSERT_EQ(group_->why(), "");
  }
  void start() { ASSERT_EQ(group_->start(), ""); }
  std::string log(int k, int i) { return TestCluster::read(group_->cluster(k).logFile(i, "SCHEDD")); }
  // Every SCHEDD log of member k, one text.
  std::string logs(int k) {
    std::string all;
    for (int i = 1; i <= group_->group().member(k).machines; ++i) all += log(k, i);
    return all;
  }
  // vdq `args` as vdtest1 (or `user`) on c1n2.
  CommandResult vdq(const std::vector<std::string>& args, int user = kVdtest1, double seconds = 120) {
    return group_->run(1, 2, user, "vdq", args, seconds);
  }
  // remote_request_client CLUSTER `args` as vdtest1 (or `user`) on machine
  // i of c1.
  ClientAnswer client(const std::vector<std::string>& args, int i = 2, int user = kVdtest1, double seconds = 120) {
    vd_test::CommandSpec spec;
    spec.args = args;
    spec.cwd = group_->road(1).work();
    if (user >= 0) {
      spec.uid = vd_test::testUser(user).uid;
      spec.gid = vd_test::testUser(user).gid;
    }
    return parse(vd_test::runCommand(group_->cluster(1), i, VD_REMOTE_REQUEST_CLIENT, spec, seconds));
  }
  // Signals the queue daemons of machine i of member k to read their
  // configuration again (vdctl reconfig), and waits for it.
  void reconfig(int k, int i) {
    size_t before = vd_e2e::countOf(log(k, i), "SIGHUP occurred");
    ASSERT_EQ(group_->cluster(k).vdctl(i, {"reconfig"}), "");
    ASSERT_TRUE(vd_test::waitUntil([&] { return vd_e2e::countOf(log(k, i), "SIGHUP occurred") > before; }, 60));
  }

  std::unique_ptr<RoadGroup> group_;
};

const char k851[] = "RemoteCmd: 3867-851 An error occurred processing the remote command in this cluster.";

// Each member is ready, and its cluster_ready lists its own machines only.
TEST_F(MulticlusterRoadTest, EachClusterIsReadyWithItsOwnMachinesOnly) {
  make(fourClusters());
  start();
  for (int k : {1, 2}) {
    SCOPED_TRACE(ClusterGroup::name(k));
    TestCluster& c = group_->cluster(k);
    auto names = [&](const std::vector<int>& machines) {
      std::string list;
      for (int i : machines) list += (list.empty() ? "" : ",") + ClusterGroup::machine(k, i);
      return list;
    };
    const RoadSpec& spec = group_->road(k).spec();
    vd_test::ClusterProgram* p =
        c.start(1, VD_TEST_CLUSTER_READY, {"-w", "60", "-m", names(spec.startds), "-s", names(spec.schedds)});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->waitExit(90), 0);
    std::string out = TestCluster::read(p->outputFile());
    EXPECT_TRUE(has(out, "ready")) << out;
    for (int j = 1; j <= group_->group().size(); ++j) {
      for (int i = 1; i <= group_->group().member(j).machines; ++i) {
        const std::vector<int>& runs = spec.startds;
        bool listed = j == k && (std::find(runs.begin(), runs.end(), i) != runs.end() ||
                                 std::find(spec.schedds.begin(), spec.schedds.end(), i) != spec.schedds.end());
        EXPECT_EQ(has(out, ClusterGroup::machine(j, i) + " "), listed) << ClusterGroup::machine(j, i) << ":\n" << out;
      }
    }
  }
}

// The road's table without SSL or a mapper: what each request gets back,
// and where it went.
TEST_F(MulticlusterRoadTest, EachRequestGetsItsAnswerOverTheRoad) {
  make(fourClusters());
  start();

  // vdq -X c2: the stand-in of the job query's relay comes back through
  // c2n2 and c1n1.
  CommandResult r = vdq({"-X", "c2"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::string said = r.out + r.err;
  ASSERT_TRUE(has(said, k851)) << said;
  ASSERT_TRUE(has(said, "3861-304")) << said;
  EXPECT_LT(said.find(k851), said.find("3861-304")) << said;
  EXPECT_TRUE(has(log(2, 2), "[c1n2]->[c1:c1n1]->[c2:c2n2]:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Sending "
                             "QueryRemoteJobOutboundTransaction to CM.")) << log(2, 2);

  // c3 has no inbound_hosts: nothing is sent.
  r = vdq({"-X", "c3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out + r.err, "RemoteCmd: 3861-259 No inbound_hosts are configured for the remote cluster \"c3\".\n"))
      << r.out << r.err;

  // c4's inbound host runs nothing: four attempts, then 3867-852.
  r = vdq({"-X", "c4"});
  EXPECT_TRUE(has(r.out + r.err,
                  "RemoteCmd: 3867-852 The local Schedd failed to connect to the remote inbound schedd in cluster c4."))
      << r.out << r.err;
  EXPECT_TRUE(has(log(1, 1), "Tried to send remote command to the remote inbound Schedd 4 times. Giving up."));

  // Requests no command sends yet.
  ClientAnswer a = client({"c2", "ckpt"});
  EXPECT_TRUE(has(a.messages, "RemoteCmd: 3867-846 A host name is missing from the remote checkpoint request in "
                              "cluster c2.")) << a.all;
  EXPECT_EQ(a.rc, "-9") << a.all;
  a = client({"c2", "ckpt", "target=c1n1"});
  EXPECT_TRUE(has(a.messages, "3867-846")) << a.all;
  a = client({"c2", "query", "orig=141", "target=nohost"});
  EXPECT_EQ(a.rc, "-3") << a.all;
  EXPECT_EQ(a.type, "117") << a.all;
  EXPECT_TRUE(has(a.messages, ":ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: Host nohost could not be found "
                              "in cluster c2.")) << a.all;
  a = client({"c2", "query", "orig=31", "target=nohost"});
  EXPECT_EQ(a.rc, "-3") << a.all;
  EXPECT_EQ(a.type, "116") << a.all;
  for (std::vector<std::string> odd : {std::vector<std::string>{"c2", "152"}, {"c2", "query", "orig=77"}}) {
    SCOPED_TRACE(odd[1]);
    auto before = std::chrono::steady_clock::now();
    a = client(odd);
    EXPECT_TRUE(has(a.messages, k851)) << a.all;
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30)) << "not left to the time-out";
  }
  // A 135 to c1n2, which is no outbound queue daemon: -2, nothing kept.
  a = client({"c2", "query", "orig=31", "via=c1n2"});
  EXPECT_EQ(a.ack, "-2") << a.all;
  EXPECT_TRUE(has(log(1, 2), "c1n2 does not pass commands on to cluster c2")) << log(1, 2);
  EXPECT_FALSE(has(log(1, 2), "get remoteCluster"));

  // Root gets 3867-847 naming root, with no mapper to map it.
  r = vdq({"-X", "c2"}, -1);
  EXPECT_TRUE(has(r.out + r.err, "3867-847 The mapped user name root is not a valid user in cluster c2.")) << r.out << r.err;

  // c2n2 refusing c1 (its own stanza leaves it out of inbound_hosts):
  // 3861-258 naming it, and c2n3 is never tried.
  GroupMember refusing = group_->group().member(2);
  refusing.own_inbound = std::vector<int>{3};
  group_->group().redescribe(2, refusing);
  reconfig(2, 2);
  size_t at_c2n3 = vd_e2e::countOf(log(2, 3), "ScheddRemoteCmdInbound");
  r = vdq({"-X", "c2"});
  EXPECT_TRUE(has(r.out + r.err, "RemoteCmd: 3861-258 Remote Schedd c2n2 is not configured as an inbound_hosts for this "
                                 "cluster.")) << r.out << r.err;
  EXPECT_EQ(vd_e2e::countOf(log(2, 3), "ScheddRemoteCmdInbound"), at_c2n3);
  refusing.own_inbound.reset();
  group_->group().redescribe(2, refusing);
  reconfig(2, 2);

  // c2n2's queue daemon stopped: four attempts there, then c2n3 serves.
  ASSERT_EQ(group_->cluster(2).stopMachine(2), "");
  size_t gave_up = vd_e2e::countOf(log(1, 1), "Giving up.");
  r = vdq({"-X", "c2"});
  EXPECT_TRUE(has(r.out + r.err, k851)) << r.out << r.err;
  EXPECT_EQ(vd_e2e::countOf(log(1, 1), "Giving up."), gave_up + 1);
  EXPECT_TRUE(has(log(2, 3), "[c1n2]->[c1:c1n1]->[c2:c2n3]:ScheddRemoteCmdInbound::do_command: QueryJobsCmd")) << log(2, 3);
}

}  // namespace
}  // namespace vd_e2e
