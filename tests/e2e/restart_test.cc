// The machine daemon killed with signal 9 while eight steps run, on the
// road with the real starter: its master starts it again; every starter
// is taken back, the statuses of steps that ended while the daemon was
// down reach the queue daemon, a starter killed meanwhile gets one
// recovery starter and its step runs again as a new dispatch, and no step
// ends twice. Idle prestarted starters of the killed daemon end by
// themselves and new ones take their place.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/road_cluster.h"
#include "tests/support/bounded_wait.h"

namespace {

using vd_e2e::countOf;

constexpr int kSteps = 8;

// Each step notes its start, waits for its go file (go.<step number>, or
// go.all), then notes its end. Bounded: it gives up after five minutes.
const char kStepScript[] =
    "#!/bin/sh\n"
    "n=${VANDL_STEP_ID##*.}\n"
    "echo \"$VANDL_STEP_ID $$\" >> started\n"
    "i=0\n"
    "while [ ! -e go.$n ] && [ ! -e go.all ]; do\n"
    "  i=$((i + 1)); [ $i -gt 3000 ] && exit 3\n"
    "  sleep 0.1\n"
    "done\n"
    "echo \"$VANDL_STEP_ID $$\" >> ended\n";

std::string stepsJob(const std::string& script) {
  std::string text = "# @ job_name = eight\n";
  for (int i = 0; i < kSteps; ++i) {
    text += "# @ step_name = s" + std::to_string(i) + "\n";
    text += "# @ executable = " + script + "\n";
    text += "# @ class = small\n# @ notification = never\n# @ output = /dev/null\n# @ error = /dev/null\n";
    text += "# @ queue\n";
  }
  return text;
}

size_t lines(const std::string& text) { return countOf(text, "\n"); }

// The command line of `pid`, its arguments joined by spaces.
std::string commandLine(pid_t pid) {
  std::string args = vd_test::TempDir::read("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : args)
    if (c == '\0') c = ' ';
  return args;
}

// Machine i's starters: pid -> command line.
std::map<pid_t, std::string> starters(vd_test::TestCluster& c, int i) {
  std::map<pid_t, std::string> found;
  for (pid_t pid : c.processes(i)) {
    if (vd_test::TestCluster::programOf(pid) == "Vandl_starter") found[pid] = commandLine(pid);
  }
  return found;
}

class MachineDaemonRestartTest : public vd_test::TestUsersTest {};

TEST_F(MachineDaemonRestartTest, EightRunningStepsAreTakenBackAndEachEndsOnce) {
  // A scale of 1: a starter's retry window must outlast the daemon's
  // absence.
  vd_e2e::RoadSpec spec;
  spec.timer_scale = 1;
  vd_e2e::RoadCluster road(spec);
  ASSERT_EQ(road.why(), "");
  vd_test::TestCluster& c = road.cluster();
  ASSERT_EQ(road.start(), "");
  std::string script = road.write("step.sh", kStepScript, 0755);
  road.write("eight.cmd", stepsJob(script));
  const std::string job = vd_e2e::submittedJob(road.run(1, 0, "vdsubmit", {"eight.cmd"}));
  ASSERT_NE(job, "");
  auto stepId = [&](int n) { return job + "." + std::to_string(n); };

  std::string started;
  ASSERT_TRUE(vd_test::waitUntil(
      [&] {
        started = vd_test::TempDir::read(road.work() + "/started");
        return lines(started) == static_cast<size_t>(kSteps);
      },
      180))
      << "waited for " << kSteps << " steps to start:\n" << started;
  // Each step's starter, found by the step id its command line names.
  std::map<int, pid_t> starterOf;
  for (auto& [pid, args] : starters(c, 1)) {
    for (int n = 0; n < kSteps; ++n)
      if (args.find(" -s " + stepId(n) + " ") != std::string::npos) starterOf[n] = pid;
  }
  ASSERT_EQ(starterOf.size(), static_cast<size_t>(kSteps));

  // The master is held while its machine daemon is down, so that four
  // steps end and one starter dies in the daemon's absence.
  pid_t master = c.daemonPid(1, "Vandl_master");
  pid_t startd = c.daemonPid(1, "Vandl_startd");
  ASSERT_GT(master, 0);
  ASSERT_GT(startd, 0);
  ASSERT_EQ(kill(master, SIGSTOP), 0);
  ASSERT_EQ(kill(startd, SIGKILL), 0);
  const int killed = kSteps - 1;
  ASSERT_EQ(kill(starterOf[killed], SIGKILL), 0);
  for (int n = 0; n < 4; ++n) road.write("go." + std::to_string(n), "");
  std::string ended;
  bool four = vd_test::waitUntil(
      [&] {
        ended = vd_test::TempDir::read(road.work() + "/ended");
        return lines(ended) == 4;
      },
      20);
  ASSERT_EQ(kill(master, SIGCONT), 0);
  ASSERT_TRUE(four) << "four steps did not end while the machine daemon was down:\n" << ended;

  // The master starts the daemon again; it takes back the seven starters
  // and gives the killed one's step its recovery starter.
  ASSERT_TRUE(vd_test::waitUntil(
      [&] {
        pid_t now = c.daemonPid(1, "Vandl_startd");
        return now > 0 && now != startd;
      },
      120))
      << "the master did not start the machine daemon again";
  for (int n = 0; n < killed; ++n) {
    EXPECT_EQ(c.waitForLog(1, "STARTD", stepId(n) + ": starter " + std::to_string(starterOf[n]) +
                                            " of an earlier run is adopted", 60),
              "");
  }
  EXPECT_EQ(c.waitForLog(1, "STARTD", stepId(killed) + ": its starter " + std::to_string(starterOf[killed]) +
                                          " ended while the machine daemon was down", 60),
            "");
  EXPECT_EQ(c.waitForLog(1, "STARTD", stepId(killed) + ": the job was fetched; its recovery starter runs", 60), "");
  // The vacated step runs again once what was left of its first run is
  // gone; only then do the other steps go on.
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        started = vd_test::TempDir::read(road.work() + "/started");
        return countOf(started, stepId(killed) + " ") == 2;
      },
      240))
      << stepId(killed) << " did not run again:\n" << started;
  road.write("go.all", "");

  std::string history;
  ASSERT_TRUE(vd_test::waitUntil(
      [&] {
        history = road.history(1);
        return history.find("job " + job + " ") != std::string::npos;
      },
      240))
      << "waited for " << job << " in the history:\n" << history;
  started = vd_test::TempDir::read(road.work() + "/started");
  ended = vd_test::TempDir::read(road.work() + "/ended");
  for (int n = 0; n < kSteps; ++n) {
    EXPECT_NE(history.find("  step " + stepId(n) + " Completed code 0 machines node1 "), std::string::npos)
        << history;
    EXPECT_EQ(countOf(started, stepId(n) + " "), n == killed ? 2u : 1u) << started;
    EXPECT_EQ(countOf(ended, stepId(n) + " "), 1u) << ended;
  }
  EXPECT_TRUE(vd_test::waitUntil([&] { return starters(c, 1).empty(); }, 60)) << "a starter outlives its step";
  EXPECT_EQ(c.stopMachine(1), "");
}

TEST_F(MachineDaemonRestartTest, IdlePrestartedStartersOfAKilledDaemonGiveWayToNewOnes) {
  vd_e2e::RoadSpec spec;
  spec.timer_scale = 1;
  spec.config_extra = "PRESTARTED_STARTERS = 2\n";
  vd_e2e::RoadCluster road(spec);
  ASSERT_EQ(road.why(), "");
  vd_test::TestCluster& c = road.cluster();
  ASSERT_EQ(road.start(), "");
  std::map<pid_t, std::string> before;
  ASSERT_TRUE(vd_test::waitUntil(
      [&] {
        before = starters(c, 1);
        return before.size() == 2;
      },
      60))
      << "waited for two prestarted starters; " << before.size() << " run";
  pid_t startd = c.daemonPid(1, "Vandl_startd");
  ASSERT_GT(startd, 0);
  ASSERT_EQ(kill(startd, SIGKILL), 0);

  // The old idle starters have no daemon to serve and end; the new
  // daemon starts two of its own.
  std::map<pid_t, std::string> after;
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        after = starters(c, 1);
        if (after.size() != 2) return false;
        for (auto& [pid, args] : after)
          if (before.count(pid)) return false;
        return true;
      },
      120))
      << "the idle starters were not replaced: " << after.size() << " run";
  EXPECT_EQ(c.waitReady({1}, {1}, 120), "");

  // A job runs on the new ones.
  std::string script = road.write("step.sh", "#!/bin/sh\necho \"$VANDL_STEP_ID $$\" >> started\n", 0755);
  road.write("one.cmd", "# @ executable = " + script +
                            "\n# @ class = small\n# @ notification = never\n# @ output = /dev/null\n"
                            "# @ error = /dev/null\n# @ queue\n");
  const std::string job = vd_e2e::submittedJob(road.run(1, 0, "vdsubmit", {"one.cmd"}));
  ASSERT_NE(job, "");
  std::string history;
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        history = road.history(1);
        return history.find("  step " + job + ".0 Completed code 0 ") != std::string::npos;
      },
      180))
      << history;
  EXPECT_EQ(countOf(vd_test::TempDir::read(road.work() + "/started"), job + ".0 "), 1u);
  EXPECT_EQ(c.stopMachine(1), "");
}

}  // namespace
