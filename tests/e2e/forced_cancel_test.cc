// vdcancel -f against the real daemons of two machines, one slot each:
// a step runs on node2, whose processes all die by signal 9; the forced
// cancel of node2 puts the step back in the queue, node2 reads Down in
// the central manager's machine query, and the step runs on node1 to its
// end.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/e2e/job_control_support.h"
#include "tests/support/bounded_wait.h"

namespace {

using namespace vd_e2e;  // NOLINT: the support's names read as the rows' words

class ForcedCancelTest : public vd_test::TestUsersTest {};

TEST_F(ForcedCancelTest, AMachineThatDiedIsFlushedAndItsStepRunsElsewhere) {
  RoadSpec spec;
  spec.machines = 2;
  spec.startds = {1, 2};
  spec.schedds = {1};
  spec.slots = 1;
  RoadCluster road(spec);
  ASSERT_EQ(road.why(), "");
  ASSERT_EQ(road.start(), "");
  road.write("block.cmd", oneStepJob("block", waitingScript(road, "block-go"), "# @ requirements = (Machine == \"node1\")\n"));
  road.write("wait.cmd", oneStepJob("wait", waitingScript(road, "go")));

  StepViews expected;
  ASSERT_NE(queueRunning(road, kUser2, "block.cmd", &expected), "");
  // node1's one slot is taken: the step goes to node2.
  const std::string job = queueRunning(road, kUser1, "wait.cmd", &expected);
  ASSERT_NE(job, "");
  const std::string step = job + ".0";
  const std::string listing = road.run(1, kRoot, "vdq", {"-l", step}).out;
  ASSERT_NE(listing.find("\n     Allocated Host: node2\n"), std::string::npos) << listing;

  // node2 dies whole: its master, its machine daemon, the starter and the
  // step.
  std::vector<pid_t> node2 = road.cluster().processes(2);
  ASSERT_FALSE(node2.empty());
  for (pid_t pid : node2) kill(pid, SIGKILL);
  EXPECT_TRUE(vd_test::waitUntil([&] { return road.cluster().processes(2).empty(); }, 60));

  runRequests(road, &expected, {
      // No machine of the cluster: nothing is done.
      {{kRoot, "vdcancel", {"-f", "node9"}, "vdcancel -f: 3861-283 Cancel command has not been sent to the central "
                                            "manager.\n", 1}, nullptr},
      {{kRoot, "vdcancel", {"-f", "node2"}, "vdcancel -f: Cancel command has been sent to the central manager.\n", 0},
       [&](StepViews& e) { e[step] = idleView(); }},
  });
  std::string ready;
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        ready = road.runPath(1, kRoot, VD_TEST_CLUSTER_READY, {"-m", "node1,node2", "-s", "node1"}).out;
        return ready.find("node2 startd Down") != std::string::npos;
      },
      60))
      << ready;

  // Once node1's slot frees, the step runs there to its end.
  road.write("go", "");
  road.write("block-go", "");
  std::string history;
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        history = road.history(1);
        return history.find("  step " + step + " Completed code 0 machines node1 ") != std::string::npos;
      },
      300))
      << history;
  EXPECT_EQ(road.cluster().stopMachine(1), "");
}

}  // namespace
