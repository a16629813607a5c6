// Three machines on one host, each under its own master: node1 runs the
// primary central manager and a queue daemon, node2 the alternate central
// manager, a queue daemon and a machine daemon, node3 a machine daemon.
// A parallel step spans node2 and node3; with node1 killed the alternate
// central manager takes over and the jobs go on.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/road_cluster.h"
#include "tests/support/bounded_wait.h"

namespace {

using vd_e2e::countOf;
using vd_e2e::submittedJob;

std::string escaped(const std::string& text) { return std::regex_replace(text, std::regex("\\."), "\\."); }

vd_e2e::RoadSpec threeMachines() {
  vd_e2e::RoadSpec spec;
  spec.machines = 3;
  spec.central_managers = {1, 2};
  spec.startds = {2, 3};
  spec.schedds = {1, 2};
  return spec;
}

class ThreeMachinesTest : public vd_test::TestUsersTest {};

// Each task notes "<step id> <its machine's COMM folder> <pid>" at its
// start, waits (at most a minute) until the other task has noted its own
// start, and prints on the descriptor it was started on whether it saw it:
// both ran at once.
const char kTaskScript[] =
    "#!/bin/sh\n"
    "marker=\"$(dirname \"$0\")/marker\"\n"
    "echo \"$VANDL_STEP_ID $VANDL_COMM_DIR $$\" >> \"$marker\"\n"
    "n=0\n"
    "while [ \"$(grep -c \"^$VANDL_STEP_ID \" \"$marker\")\" -lt 2 ] && [ $n -lt 600 ]; do\n"
    "  sleep 0.1; n=$((n + 1))\n"
    "done\n"
    "echo \"task of $VANDL_STEP_ID saw $(grep -c \"^$VANDL_STEP_ID \" \"$marker\") tasks\"\n";

TEST_F(ThreeMachinesTest, AParallelStepRunsOnBothMachinesAtOnce) {
  vd_e2e::RoadCluster road(threeMachines());
  ASSERT_EQ(road.why(), "");
  vd_test::TestCluster& c = road.cluster();
  ASSERT_EQ(road.start(), "");
  std::string pe = vd_test::copyForAnyUser(VD_TEST_PARALLEL_ENV, road.work() + "/bin");
  std::string task = road.write("task.sh", kTaskScript, 0755);
  road.write("par.cmd", "# @ job_name = par\n"
                        "# @ job_type = parallel\n"
                        "# @ node = 2\n"
                        "# @ tasks_per_node = 1\n"
                        "# @ class = small\n"
                        "# @ notification = never\n"
                        "# @ executable = " + pe + "\n"
                        "# @ arguments = " + task + " " + c.commDir(2) + " " + c.commDir(3) + "\n"
                        "# @ output = par.out\n"
                        "# @ error = par.err\n"
                        "# @ queue\n");

  vd_test::CommandResult submit = road.run(2, 0, "vdsubmit", {"par.cmd"});
  const std::string job = submittedJob(submit);
  ASSERT_NE(job, "") << submit.out << submit.err;
  ASSERT_EQ(job.compare(0, 6, "node2."), 0) << job;

  std::string history;
  bool ended = vd_test::waitUntil(
      [&] {
        history = road.history(2);
        return history.find("job " + job + " ") != std::string::npos;
      },
      180);
  ASSERT_TRUE(ended) << "waited 180 s for " << job << " in " << road.historyFile(2) << "; it holds:\n"
                     << history << "\nmarker:\n" << vd_test::TempDir::read(road.work() + "/marker");
  EXPECT_TRUE(std::regex_search(history, std::regex("step " + escaped(job) + "\\.0 Completed code 0 machines "
                                                    "(node2,node3|node3,node2) ")))
      << history;

  // One task on each machine, each of which saw the other running.
  std::string marker = vd_test::TempDir::read(road.work() + "/marker");
  EXPECT_EQ(countOf(marker, job + ".0 "), 2u) << marker;
  EXPECT_EQ(countOf(marker, " " + c.commDir(2) + " "), 1u) << marker;
  EXPECT_EQ(countOf(marker, " " + c.commDir(3) + " "), 1u) << marker;
  // The environment copied both tasks' output to the step's output.
  EXPECT_EQ(countOf(vd_test::TempDir::read(road.work() + "/par.out"), "task of " + job + ".0 saw 2 tasks"), 2u)
      << vd_test::TempDir::read(road.work() + "/par.out") << vd_test::TempDir::read(road.work() + "/par.err");
}

// Each step notes "<step id> <pid>" in `work`/marker at its start; a step
// run twice shows twice. (A step runs a copy of its executable in its
// execute folder.) It runs three seconds once the test has made
// `work`/go (waiting at most 5 minutes for it), so that jobs are still
// waiting when node1 goes, however slowly this machine submits them.
std::string stepScript(const std::string& work) {
  return "#!/bin/sh\n"
         "echo \"$VANDL_STEP_ID $$\" >> " + work + "/marker\n" +
         vd_e2e::waitForFile(work + "/go") + "sleep 3\n";
}

TEST_F(ThreeMachinesTest, TheAlternateCentralManagerTakesOverAndHandsBack) {
  // One slot on each machine daemon: jobs wait while others run. A small
  // scale keeps the starters' retry window long beside the failover.
  vd_e2e::RoadSpec spec = threeMachines();
  spec.slots = 1;
  spec.timer_scale = 2;
  vd_e2e::RoadCluster road(spec);
  ASSERT_EQ(road.why(), "");
  vd_test::TestCluster& c = road.cluster();
  ASSERT_EQ(road.start(), "");
  std::string script = road.write("step.sh", stepScript(road.work()), 0755);
  road.write("job.cmd", "# @ class = small\n"
                        "# @ notification = never\n"
                        "# @ output = /dev/null\n"
                        "# @ error = /dev/null\n"
                        "# @ executable = " + script + "\n"
                        "# @ queue\n");
  std::vector<std::string> acknowledged;
  auto submit = [&](int n) {
    for (int i = 0; i < n; ++i) {
      std::string job = submittedJob(road.run(2, 0, "vdsubmit", {"job.cmd"}, 90));
      if (!job.empty()) acknowledged.push_back(job);
    }
  };
  auto inHistory = [&](const std::string& job) { return road.history(2).find("job " + job + " ") != std::string::npos; };

  submit(5);
  ASSERT_EQ(acknowledged.size(), 5u);
  ASSERT_TRUE(vd_test::waitUntil([&] { return !vd_test::TempDir::read(road.work() + "/marker").empty(); }, 120))
      << "no job started";

  // node1 goes whole: its master first, so that nothing is restarted,
  // then whichever of its daemons outlived it.
  std::vector<pid_t> node1;
  for (const char* daemon : {"Vandl_master", "Vandl_negotiator", "Vandl_schedd"}) {
    node1.push_back(c.daemonPid(1, daemon));
    ASSERT_GT(node1.back(), 0) << daemon << " does not run on node1";
  }
  for (pid_t pid : node1) kill(pid, SIGKILL);
  // Two slots for five jobs held until now: some were still waiting.
  EXPECT_FALSE(inHistory(acknowledged.back())) << road.history(2);
  road.write("go", "");
  ASSERT_TRUE(vd_test::waitUntil([&] { return c.processes(1).empty(); }, 30)) << "node1 still runs";
  EXPECT_EQ(c.waitForLog(2, "MASTER", "Alternate central manager node2 will become an active central manager", 120),
            "");

  // Jobs go on: one submitted now runs and ends under node2's central
  // manager while node1 is down.
  submit(2);
  ASSERT_EQ(acknowledged.size(), 7u);
  const std::string during = acknowledged.back();
  EXPECT_TRUE(vd_test::waitUntil([&] { return inHistory(during); }, 300))
      << during << " never ended under the alternate central manager:\n" << road.history(2);
  EXPECT_TRUE(c.processes(1).empty());

  // node1 comes back and takes over again.
  ASSERT_EQ(c.startMachine(1), "");
  EXPECT_EQ(c.waitForLog(2, "MASTER", "Alternate central manager node2 will return to stand-by state", 120), "");
  submit(2);

  EXPECT_EQ(road.eachEndedOnce(2, acknowledged), "");
}

}  // namespace
