// vdcancel against the real daemons of a one-machine cluster with two
// slots, each held by a job (one of vdtest1's, one of vdtest2's), and the
// jobs waiting behind them: the owner's and other users' cancels, by ids
// and by host; the same requests made around the commands through the
// library's command objects; and the library's reasons when a request
// cannot go out: another cluster on this single one, and a central
// manager that is stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/job_control_support.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vd_e2e;  // NOLINT: the support's names read as the rows' words

const std::string kSent = "vdcancel: Cancel command has been sent to the central manager.\n";
const std::string kNotSent = "vdcancel: 3861-283 Cancel command has not been sent to the central manager.\n";
const std::string kRefused =
    "vdcancel: You are not authorized to issue this command. Only the owner of the job or the Vandrel administrator "
    "may issue the vdcancel command.\n";

// A job of two steps, each running `script`.
std::string twoStepJob(const std::string& name, const std::string& script) {
  std::string text = "# @ job_name = " + name + "\n";
  for (int i = 0; i < 2; ++i) {
    text += "# @ step_name = s" + std::to_string(i) + "\n# @ class = small\n# @ executable = " + script +
            "\n# @ input = /dev/null\n# @ output = /dev/null\n# @ error = /dev/null\n# @ notification = never\n"
            "# @ queue\n";
  }
  return text;
}

// The pid that `step` noted in the marker at its start; 0 before that.
pid_t pidOf(RoadCluster& road, const std::string& step) {
  std::istringstream in(vd_test::TempDir::read(road.work() + "/marker"));
  std::string id;
  long pid = 0;
  while (in >> id >> pid) {
    if (id == step) return static_cast<pid_t>(pid);
  }
  return 0;
}

class JobCancelTest : public vd_test::TestUsersTest {};

TEST_F(JobCancelTest, CancelsThroughTheRealDaemons) {
  RoadSpec spec;
  spec.slots = 2;
  RoadCluster road(spec);
  ASSERT_EQ(road.why(), "");
  ASSERT_EQ(road.start(), "");
  road.write("block.cmd", oneStepJob("block", waitingScript(road, "block-go")));
  road.write("wait.cmd", oneStepJob("wait", waitingScript(road, "go")));
  road.write("two.cmd", twoStepJob("two", waitingScript(road, "go")));

  StepViews expected;
  const std::string run1 = queueRunning(road, kUser1, "block.cmd", &expected);
  const std::string run2 = queueRunning(road, kUser2, "block.cmd", &expected);
  ASSERT_FALSE(run1.empty() || run2.empty());
  const std::string r1 = run1 + ".0";
  const std::string jobM = submit(road, kUser1, "two.cmd");
  const std::string jobN = submit(road, kUser1, "two.cmd");
  const std::string jobV = submit(road, kUser2, "wait.cmd");
  ASSERT_FALSE(jobM.empty() || jobN.empty() || jobV.empty());
  const std::string m0 = jobM + ".0", m1 = jobM + ".1", n0 = jobN + ".0", n1 = jobN + ".1", v = jobV + ".0";
  for (const std::string& s : {m0, m1, n0, n1, v}) expected[s] = idleView();
  ASSERT_EQ(waitForViews(road, expected), "");

  auto gone = [](std::vector<std::string> steps) {
    return [=](StepViews& e) {
      for (const std::string& s : steps) e[s] = StepView{};
    };
  };
  runRequests(road, &expected, {
      // Another user's job is refused whole; under -q only the refusal.
      {{kUser2, "vdcancel", {jobM}, kRefused + kNotSent, 1}, nullptr},
      {{kUser2, "vdcancel", {"-q", jobM}, kRefused, 1}, nullptr},
      {{kUser1, "vdcancel", {"-u", "vdtest2"}, kRefused + kNotSent, 1}, nullptr},
      // Set-up for the release below: vdtest2's step in system hold.
      {{kRoot, "vdhold", {"-s", v}, "vdhold: Hold command has been sent to the central manager.\n", 0},
       [&](StepViews& e) { e[v] = heldView("S"); }},
      {{kUser1, "vdhold", {jobM, jobN}, "vdhold: Hold command has been sent to the central manager.\n", 0},
       [&](StepViews& e) { e[m0] = e[m1] = e[n0] = e[n1] = heldView("H"); }},
  });

  // Around the commands: the library's objects reach the central manager
  // without any early check, which refuses each request and changes
  // nothing.
  const std::string client = VD_E2E_JOB_COMMAND_CLIENT;
  const std::vector<std::vector<std::string>> around = {
      {"system-hold", m0}, {"release", v}, {"favor-job", m0}, {"favor-user", "vdtest1"}, {"flush", "node1"},
      {"cancel", v}};
  for (const std::vector<std::string>& request : around) {
    SCOPED_TRACE("vdtest1 around the commands: " + request[0] + " " + request[1]);
    vd_test::CommandResult r = road.runPath(1, kUser1, client, request);
    EXPECT_EQ(r.out, "answer -1\n") << r.err;
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_EQ(waitForViews(road, expected), "");

  // The owner cancels his running step: its processes end, it leaves both
  // listings, and the history holds it as removed.
  const pid_t pid = pidOf(road, r1);
  ASSERT_GT(pid, 0);
  runRequests(road, &expected, {{{kUser1, "vdcancel", {r1}, kSent, 0}, gone({r1})}});
  EXPECT_TRUE(vd_test::waitUntil([&] { return kill(pid, 0) != 0; }, 60)) << "the step's shell " << pid << " lives on";
  std::string history;
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        history = road.history(1);
        return history.find("  step " + r1 + " Removed ") != std::string::npos;
      },
      120))
      << history;

  runRequests(road, &expected, {
      // A whole job and another job's single step: exactly those steps.
      {{kUser1, "vdcancel", {jobM, n1}, kSent, 0},
       [&](StepViews& e) {
         e[m0] = e[m1] = StepView{};
         e[n1] = removedView();  // listed until its job leaves
       }},
      // By host, an ordinary user's own steps only.
      {{kUser1, "vdcancel", {"-h", "node1"}, kSent, 0}, gone({n0, n1})},
      {{kUser1, "vdcancel", {"-h", "node1"}, kNotSent, 1}, nullptr},
      // On this single cluster the remote road has no way; nothing goes out.
      {{kUser2, "vdcancel", {"-X", "c2", v}, "This cluster is not part of a multicluster.\n" + kNotSent, 1}, nullptr},
  });

  // A stopped central manager still completes the connection in the
  // kernel, so each command waits for its hello until STREAM_TIMEOUT:
  // 3 s in the commands' own copy of the configuration.
  const std::string config = configCopy(road, "stream3.config", "STREAM_TIMEOUT = 3\n");
  const pid_t cm = road.cluster().daemonPid(1, "Vandl_negotiator");
  ASSERT_GT(cm, 0);
  ASSERT_EQ(kill(cm, SIGSTOP), 0);
  struct Stopped {
    std::string program;
    std::vector<std::string> args;
    std::string notSent;
  };
  const Stopped stopped[] = {
      {"vdcancel", {v}, kNotSent},
      {"vdhold", {"-s", v}, "vdhold: 3861-231 Hold command has not been sent to the central manager.\n"},
      {"vdprio", {"-p", "5", v}, "vdprio: 3861-243 Priority command has not been sent to the central manager.\n"},
      {"vdfavoruser", {"vdtest2"}, "vdfavoruser: 3861-225 Favoruser command has not been sent to the central manager.\n"},
      {"vdfavorjob", {v}, "vdfavorjob: 3861-220 Favorjob command has not been sent to the central manager.\n"},
  };
  for (const Stopped& s : stopped) {
    SCOPED_TRACE(s.program + " with the central manager stopped");
    auto start = std::chrono::steady_clock::now();
    vd_test::CommandResult r = road.run(1, kRoot, s.program, s.args, 60, {"VANDL_CONFIG=" + config});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 1);
    // The library's reason first, one line, then the "not sent" line.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    EXPECT_NE(r.out.find("node1"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() < s.notSent.size() ? 0 : r.out.size() - s.notSent.size()), s.notSent) << r.out;
    // STREAM_TIMEOUT and a margin for a loaded machine.
    EXPECT_LT(took, 3 + 20.0) << r.out;
  }
  ASSERT_EQ(kill(cm, SIGCONT), 0);
  EXPECT_EQ(waitForViews(road, expected), "");

  // vdtest2's steps, released, run to their end.
  road.write("go", "");
  road.write("block-go", "");
  EXPECT_EQ(runRow(road, {kRoot, "vdhold", {"-r", v}, "vdhold: Hold command has been sent to the central manager.\n", 0}),
            "");
  EXPECT_EQ(road.eachEndedOnce(1, {run2, jobV}), "");
  EXPECT_EQ(road.cluster().stopMachine(1), "");
}

}  // namespace
