// One host, 8 slots, a stream of short jobs, and one daemon killed with
// signal 9 at random moments (the seed is logged; VD_E2E_SEED repeats a
// run): the central manager, the queue daemon, the machine daemon, or the
// master, whose daemons then end while the starters run on, and vdctl
// start brings the machine back. Every acknowledged job ends once in the
// history, none is left in the queue, no step ran twice, and no process
// of a job outlives it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/road_cluster.h"
#include "tests/support/bounded_wait.h"

namespace {


const char kStepScript[] =
    "#!/bin/sh\n"
    "echo \"$VANDL_STEP_ID $$\" >> marker\n"
    "sleep 2\n";

const char kJobFile[] =
    "# @ class = small\n"
    "# @ notification = never\n"
    "# @ output = /dev/null\n"
    "# @ error = /dev/null\n"
    "# @ queue\n";

unsigned seedOfRun() {
  if (const char* s = getenv("VD_E2E_SEED")) return static_cast<unsigned>(strtoul(s, nullptr, 10));
  return std::random_device{}();
}

// The daemons a master runs, which end with it.
const char* const kMasterDaemons[] = {"Vandl_negotiator", "Vandl_schedd", "Vandl_startd"};

class KillNineTest : public vd_test::TestUsersTest,
                     public ::testing::WithParamInterface<const char*> {};

TEST_P(KillNineTest, EveryAcknowledgedJobEndsOnce) {
  const std::string victim = GetParam();
  const unsigned seed = seedOfRun();
  std::mt19937 random(seed);
  std::cerr << "kill -9 of " << victim << ": seed " << seed << " (VD_E2E_SEED repeats it)\n";

  // A scale of 1: a starter's retry window must outlast a daemon's restart.
  vd_e2e::RoadSpec spec;
  spec.timer_scale = 1;
  vd_e2e::RoadCluster road(spec);
  ASSERT_EQ(road.why(), "");
  vd_test::TestCluster& c = road.cluster();
  ASSERT_EQ(road.start(), "");
  std::string script = road.write("step.sh", kStepScript, 0755);
  road.write("job.cmd", std::string("# @ executable = ") + script + "\n" + kJobFile);

  // Submissions go on while the victim is killed twice.
  std::vector<std::string> acknowledged;
  const int jobs = 12;
  std::uniform_int_distribution<int> when(1, jobs - 2);
  std::set<int> kills = {when(random), when(random)};
  for (int n = 0; n < jobs; ++n) {
    if (kills.count(n) != 0) {
      pid_t pid = c.daemonPid(1, victim);
      ASSERT_GT(pid, 0) << victim << " does not run";
      std::cerr << "job " << n << ": signal 9 to " << victim << " (pid " << pid << ")\n";
      std::vector<pid_t> daemons;
      if (victim == "Vandl_master") {
        for (const char* d : kMasterDaemons) daemons.push_back(c.daemonPid(1, d));
      }
      kill(pid, SIGKILL);
      if (victim == "Vandl_master") {
        // Its daemons end; the starters run on. A new master starts them.
        for (pid_t d : daemons) {
          EXPECT_TRUE(vd_test::waitUntil([&] { return kill(d, 0) != 0 || c.programOf(d).empty(); }, 60))
              << "daemon " << d << " outlives its master";
        }
        EXPECT_EQ(c.startMachine(1), "");
      }
      // The master starts it again, after its restart wait: the next kill
      // must find the new process.
      EXPECT_TRUE(vd_test::waitUntil(
          [&] {
            pid_t now = c.daemonPid(1, victim);
            return now > 0 && now != pid;
          },
          180))
          << victim << " was not started again";
      EXPECT_EQ(c.waitReady({1}, {1}, 180), "");
    }
    std::string job = vd_e2e::submittedJob(road.run(1, 0, "vdsubmit", {"job.cmd"}, 90));
    if (!job.empty()) acknowledged.push_back(job);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 700)(random)));
  }
  ASSERT_FALSE(acknowledged.empty());

  EXPECT_EQ(road.eachEndedOnce(1, acknowledged), "");
  // Nothing is left queued, and no process of a job outlives it. A
  // starter ends once its last report is answered, which may come just
  // after the history record: its end is waited for, with a bound.
  EXPECT_EQ(road.spoolFiles(1, "job0"), std::vector<std::string>{});
  std::string left;
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        left.clear();
        for (pid_t pid : c.processes(1)) {
          std::string name = c.programOf(pid);
          if (name.compare(0, 6, "Vandl_") != 0 || name == "Vandl_starter")
            left += " " + std::to_string(pid) + " (" + name + ")";
        }
        return left.empty();
      },
      60))
      << "processes outlive their jobs:" << left;
  EXPECT_EQ(c.stopMachine(1), "");
}

INSTANTIATE_TEST_SUITE_P(EachDaemon, KillNineTest,
                         ::testing::Values("Vandl_negotiator", "Vandl_schedd", "Vandl_startd", "Vandl_master"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param + 6); });

}  // namespace
