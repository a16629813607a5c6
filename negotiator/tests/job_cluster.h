// A test cluster for the central manager's job requests: the real
// Vandl_negotiator on node1, vdpeer as the queue daemons of node2 and
// node3 (synchronised and reporting), no machine daemon, so nothing
// starts; jobs arrive through JobArrived from those peers.
#ifndef NEGOTIATOR_TESTS_JOB_CLUSTER_H
#define NEGOTIATOR_TESTS_JOB_CLUSTER_H

#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "tests/support/vdpeer_process.h"

namespace vd_test {

class JobClusterTest : public TestUsersTest {
 protected:
  void TearDown() override;

  // Starts the cluster and the central manager; both queue daemons are
  // synchronised once and have reported.
  void startCluster();
  // A vdpeer as machine `i` with `args` beyond --verbose; owned here.
  VdPeerProcess* peer(int i, std::vector<std::string> args = {});
  // A job command file: one step per entry of `steps` (its keyword
  // lines), each closed by "# @ queue".
  std::string jobFile(const std::vector<std::string>& steps);
  // JobArrived 7 of job `host`.`number` from `qd` with `more`
  // (";owner=..;res=..;flags=.."), once the central manager logged it.
  std::string arrive(VdPeerProcess& qd, const std::string& host, int number, const std::vector<std::string>& steps,
                     const std::string& more = "");
  // A SendVdMachine 19 from `from` for queue daemon `name` (it counts as
  // up again).
  std::string reportSchedd(VdPeerProcess& from, const std::string& name);
  // The exchanges of `code` that came in to `p`.
  static std::vector<std::string> received(const VdPeerProcess& p, int code);
  // Job query 31 from a vdpeer of node4 with the QueryParms pairs
  // `pairs`; the steps of the answer ("id state flags"), in order.
  std::vector<std::string> query(const std::string& pairs);
  // The steps ("id state flags") of a JSON line's answer.
  static std::vector<std::string> stepsOf(const std::string& line);

  // Configuration lines a test adds before startCluster.
  std::string config_more_;
  // Environment entries ("KEY=value") the central manager gets besides
  // the cluster's.
  std::vector<std::string> cm_env_;
  std::unique_ptr<TestCluster> cluster_;
  ClusterProgram* cm_ = nullptr;
  VdPeerProcess* asker_ = nullptr;
  VdPeerProcess* qd2_ = nullptr;
  VdPeerProcess* qd3_ = nullptr;
  std::vector<std::unique_ptr<VdPeerProcess>> peers_;
  int files_ = 0;
};

}  // namespace vd_test

#endif
