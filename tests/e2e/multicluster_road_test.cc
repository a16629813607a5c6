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
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/road_group.h"
#include "tests/support/bounded_wait.h"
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
  m.options.debug = "D_FULLDEBUG D_MUSTER";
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

class MulticlusterRoadTest : public ::testing::Test {
 protected:
  void make(std::vector<RoadGroupMember> members) {
    group_ = std::make_unique<RoadGroup>(std::move(members));
    ASSERT_EQ(group_->why(), "");
  }
  void start() { ASSERT_EQ(group_->start(), ""); }
  std::string log(int k, int i) { return TestCluster::read(group_->cluster(k).logFile(i, "SCHEDD")); }

  std::unique_ptr<RoadGroup> group_;
};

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

}  // namespace
}  // namespace vd_e2e
