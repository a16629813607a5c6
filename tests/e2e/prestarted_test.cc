// A prestarted starter on the road with the real machine daemon: the
// daemon hands it the step (JobStepCmd 128) over its queue, which keeps the
// connection open for its next order. The starter serves the step while
// that connection stays open: here the daemon keeps it an hour, so a
// starter that waited for it to close would leave the step in its set-up
// (the check of the standard files) far beyond the test's bound.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/road_cluster.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/test_users.h"

namespace {

class PrestartedStarterTest : public vd_test::TestUsersTest {};

TEST_F(PrestartedStarterTest, AHandedOverStepRunsWhileTheMachineDaemonKeepsItsConnection) {
  vd_e2e::RoadSpec spec;
  spec.timer_scale = 1;
  spec.config_extra = "PRESTARTED_STARTERS = 2\nQUEUE_IDLE_CLOSE = 3600\nSTREAM_TIMEOUT = 3600\n";
  vd_e2e::RoadCluster road(spec);
  ASSERT_EQ(road.why(), "");
  ASSERT_EQ(road.start(), "");

  // Each step notes its starter's command line: a handed-over step's has
  // no -s.
  std::string script = road.write("step.sh",
                                  "#!/bin/sh\n"
                                  "echo \"$VANDL_STEP_ID $(tr '\\0' ' ' < /proc/$PPID/cmdline)\" >> started\n",
                                  0755);
  road.write("one.cmd", "# @ executable = " + script +
                            "\n# @ class = small\n# @ notification = never\n# @ output = /dev/null\n"
                            "# @ error = /dev/null\n# @ queue\n");
  // One job after the other: the second and the third find a starter that
  // was prestarted and announced long before.
  std::vector<std::string> jobs;
  for (int i = 0; i < 3; ++i) {
    const std::string job = vd_e2e::submittedJob(road.run(1, 0, "vdsubmit", {"one.cmd"}));
    ASSERT_NE(job, "");
    jobs.push_back(job);
    std::string history;
    ASSERT_TRUE(vd_test::waitUntil(
        [&] {
          history = road.history(1);
          return history.find("  step " + job + ".0 Completed code 0 ") != std::string::npos;
        },
        120))
        << history << "\nstarted:\n"
        << vd_test::TempDir::read(road.work() + "/started");
  }
  std::vector<std::string> lines;
  std::istringstream in(vd_test::TempDir::read(road.work() + "/started"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].rfind(jobs[i] + ".0 ", 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find("Vandl_starter -p 122 -c "), std::string::npos) << lines[i];
    if (i > 0) {
      EXPECT_EQ(lines[i].find(" -s "), std::string::npos) << "not handed over: " << lines[i];
    }
  }
  EXPECT_EQ(road.cluster().stopMachine(1), "");
}

}  // namespace
