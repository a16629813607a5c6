// vdrunscheduler against the real daemons of a one-machine cluster under
// SCHEDULER_TYPE = API, where its request is the only thing that starts a
// cycle: a queued job waits until an ordinary user asks, then starts; -q
// hides the success line but never the failure with the central
// manager's process stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/job_control_support.h"
#include "tests/support/bounded_wait.h"

namespace {

using namespace vd_e2e;  // NOLINT: the support's names read as the rows' words

const std::string kSent = "vdrunscheduler: request has been sent to Vandrel.\n";
const std::string kNotSent = "vdrunscheduler: request has not been sent to Vandrel.\n";

class RunSchedulerTest : public vd_test::TestUsersTest {};

TEST_F(RunSchedulerTest, OnlyTheRequestStartsACycleUnderTheApiScheduler) {
  RoadSpec spec;
  spec.config_extra = "SCHEDULER_TYPE = API\n";
  // Unscaled: the library notes a scale other than 1 on the default
  // printer, standard output, as the command reads the configuration.
  spec.timer_scale = 1;
  RoadCluster road(spec);
  ASSERT_EQ(road.why(), "");
  ASSERT_EQ(road.start(), "");

  road.write("job.cmd", oneStepJob("job", waitingScript(road, "go")));
  const std::string job = submit(road, kUser1, "job.cmd");
  ASSERT_NE(job, "");
  const std::string step = job + ".0";
  ASSERT_EQ(waitForViews(road, {{step, idleView()}}), "");
  // No cycle runs on its own: after ten seconds, at five times the
  // negotiator's interval, the job still waits.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  EXPECT_EQ(viewSteps(road, {step})[step], idleView());

  EXPECT_EQ(runRow(road, {kUser1, "vdrunscheduler", {}, kSent, 0}), "");
  EXPECT_EQ(waitForViews(road, {{step, runningView()}}), "");
  EXPECT_EQ(runRow(road, {kUser2, "vdrunscheduler", {"-q"}, "", 0}), "");

  // The central manager's process stopped: the library's reason and 1,
  // 66, with -q too.
  vd_test::TestCluster& c = road.cluster();
  pid_t cm = c.daemonPid(1, "Vandl_negotiator");
  ASSERT_GT(cm, 0);
  kill(cm, SIGSTOP);
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "-q" : "");
    vd_test::CommandResult r =
        road.run(1, kUser1, "vdrunscheduler", quiet ? std::vector<std::string>{"-q"} : std::vector<std::string>{}, 120);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const size_t tail = r.out.size() >= kNotSent.size() ? r.out.size() - kNotSent.size() : 0;
    EXPECT_EQ(r.out.substr(tail), kNotSent) << r.out;
    EXPECT_GT(r.out.size(), kNotSent.size()) << "no reason before the last line:\n" << r.out;
    EXPECT_EQ(r.err, "");
  }
  kill(cm, SIGCONT);
  road.write("go", "");
  EXPECT_EQ(road.eachEndedOnce(1, {job}, 120), "");
  EXPECT_EQ(c.stopMachine(1), "");
}

}  // namespace
