// vdpreempt and vdmovejob against the real daemons of a cluster whose
// node1 runs every step and whose node2 runs a queue daemon alone: a
// suspension stops the step's processes and a resume, across a signal 9
// to the central manager, lets it run to its end; the other methods
// vacate, remove and hold; a selection by user and host, the refusals and
// the statuses they end with; and a move on this single cluster, refused
// before anything is sent, by the library and by the central manager.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/job_control_support.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vdpeer_process.h"

namespace {

using namespace vd_e2e;  // NOLINT: the support's names read as the rows' words

const std::string kSent = "vdpreempt: request has been sent to Vandrel.\n";
const std::string kNotSent = "vdpreempt: request has not been sent to Vandrel.\n";

class JobPreemptTest : public vd_test::TestUsersTest {
 protected:
  // The pid the step's script noted in the marker at its start of `run`
  // (from 1); 0 when it has not started that often.
  static pid_t scriptPid(RoadCluster& road, const std::string& step, int run = 1) {
    std::istringstream in(vd_test::TempDir::read(road.work() + "/marker"));
    int seen = 0;
    for (std::string id, pid; in >> id >> pid;)
      if (id == step && ++seen == run) return static_cast<pid_t>(std::stol(pid));
    return 0;
  }
  // The state letter of process `pid` in /proc ("" when it is gone).
  static std::string procState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? "" : stat.substr(close + 2, 1);
  }
  // Waits until process `pid` is in state `state`; "" or what it was.
  static std::string waitProcState(pid_t pid, const std::string& state) {
    std::string last;
    if (vd_test::waitUntil(
            [&] {
              last = procState(pid);
              return last == state;
            },
            60))
      return "";
    return "process " + std::to_string(pid) + " is in state \"" + last + "\", not \"" + state + "\"";
  }
  // A running job of vdtest1 whose step waits for work()/<release>; its
  // view is added to *expected. The job id, "" on failure.
  static std::string running(RoadCluster& road, const std::string& release, StepViews* expected) {
    road.write(release + ".cmd", oneStepJob(release, waitingScript(road, release)));
    return queueRunning(road, kUser1, release + ".cmd", expected);
  }
};

StepView preemptedView() {
  return {"E", "Preempted (user-initiated)", "50", "No", "Preempted (user-initiated)", "50"};
}

TEST_F(JobPreemptTest, PreemptResumeMethodsSelectionsAndASingleClustersMove) {
  RoadSpec spec;
  spec.machines = 2;
  spec.schedds = {1, 2};
  // A scale of 1: a starter's retry window must outlast the central
  // manager's restart.
  spec.timer_scale = 1;
  RoadCluster road(spec);
  ASSERT_EQ(road.why(), "");
  ASSERT_EQ(road.start(), "");
  vd_test::TestCluster& c = road.cluster();

  // A suspension stops the step's processes; the central manager killed
  // and restarted in between, the resume lets it run on to its end. The
  // script only waits for its child, which the test ends: a shell caught
  // between vfork and its child's exec would never show as stopped.
  StepViews expected;
  road.write("marker", "", 0666);
  road.write("sus.cmd", oneStepJob("sus", road.write("sus.sh", "#!/bin/sh\nsleep 600 &\necho $! > " + road.work() +
                                                                   "/sus-child\necho \"$VANDL_STEP_ID $$\" >> " +
                                                                   road.work() + "/marker\nwait\nexit 0\n",
                                                      0755)));
  const std::string sus = queueRunning(road, kUser1, "sus.cmd", &expected);
  ASSERT_NE(sus, "");
  const std::string susStep = sus + ".0";
  pid_t pid = 0;
  ASSERT_TRUE(vd_test::waitUntil([&] { return (pid = scriptPid(road, susStep)) > 0; }, 60));
  const pid_t child = static_cast<pid_t>(std::stol(vd_test::TempDir::read(road.work() + "/sus-child")));
  EXPECT_EQ(runRow(road, {kRoot, "vdpreempt", {susStep}, kSent, 0}), "");
  expected[susStep] = preemptedView();
  EXPECT_EQ(waitForViews(road, expected), "");
  EXPECT_EQ(waitProcState(pid, "T"), "");
  EXPECT_EQ(waitProcState(child, "T"), "");

  pid_t cm = c.daemonPid(1, "Vandl_negotiator");
  ASSERT_GT(cm, 0);
  kill(cm, SIGKILL);
  EXPECT_TRUE(vd_test::waitUntil([&] { return c.daemonPid(1, "Vandl_negotiator") > 0 &&
                                              c.daemonPid(1, "Vandl_negotiator") != cm; }, 180))
      << "the master did not start the central manager again";
  EXPECT_EQ(c.waitReady({1}, {1, 2}, 180), "");
  EXPECT_EQ(waitForViews(road, expected, 180), "");
  EXPECT_EQ(runRow(road, {kRoot, "vdpreempt", {"-r", susStep}, kSent, 0}), "");
  expected[susStep] = runningView();
  EXPECT_EQ(waitForViews(road, expected), "");
  EXPECT_NE(procState(pid), "T");
  EXPECT_NE(procState(child), "T");
  kill(child, SIGTERM);
  expected.erase(susStep);
  EXPECT_EQ(road.eachEndedOnce(1, {sus}, 120), "");

  // The refusals: who asks, what is selected, what the library refuses;
  // none changes the step.
  const std::string other = running(road, "other-go", &expected);
  ASSERT_NE(other, "");
  const std::string otherStep = other + ".0";
  const CommandRow refusals[] = {
      {kUser1, "vdpreempt", {otherStep}, "Only a Vandrel administrator may preempt or resume job steps.\n" + kNotSent,
       255},
      {kRoot, "vdpreempt", {"node1.9999.0"}, "No running job step was selected.\n" + kNotSent, 254},
      {kRoot, "vdpreempt", {"-r", otherStep}, "No job step preempted by this central manager was selected.\n" + kNotSent,
       254},
      // A resume has no method: the library sends nothing.
      {kRoot, "vdpreempt", {"-r", "-m", "su", otherStep},
       "vd_preempt_jobs: a resume takes no preempt method: a step resumes as it was suspended; nothing was sent.\n" +
           kNotSent,
       255},
      // A host list alone is the invoking user's: root has no step here.
      {kRoot, "vdpreempt", {"-h", "node1"}, "No running job step was selected.\n" + kNotSent, 254},
  };
  for (const CommandRow& row : refusals) {
    SCOPED_TRACE(rowText(row));
    EXPECT_EQ(runRow(road, row), "");
  }
  // A user list alone is this machine's queue daemon's steps: node2's
  // holds none.
  vd_test::CommandResult fromNode2 = road.run(2, kRoot, "vdpreempt", {"-u", "vdtest1"});
  EXPECT_EQ(fromNode2.out, "No running job step was selected.\n" + kNotSent);
  EXPECT_EQ(fromNode2.status, 254) << fromNode2.err;
  EXPECT_EQ(waitForViews(road, expected), "");

  // By user and host; each method in turn on a running step.
  EXPECT_EQ(runRow(road, {kRoot, "vdpreempt", {"-u", "vdtest1", "-h", "node1"}, kSent, 0}), "");
  expected[otherStep] = preemptedView();
  EXPECT_EQ(waitForViews(road, expected), "");
  EXPECT_EQ(runRow(road, {kRoot, "vdpreempt", {"-r", "-u", "vdtest1", "-h", "node1"}, kSent, 0}), "");
  expected[otherStep] = runningView();
  EXPECT_EQ(waitForViews(road, expected), "");

  // Vacated, the step goes back to the queue and runs again.
  EXPECT_EQ(runRow(road, {kRoot, "vdpreempt", {"-m", "vc", otherStep}, kSent, 0}), "");
  EXPECT_TRUE(vd_test::waitUntil([&] { return scriptPid(road, otherStep, 2) > 0; }, 120))
      << "the vacated step did not run again:\n" << vd_test::TempDir::read(road.work() + "/marker");
  EXPECT_EQ(waitForViews(road, expected), "");
  // Held by the system and by the user: taken off the machine, not run.
  for (const std::string& method : {std::string("sh"), std::string("uh")}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(runRow(road, {kRoot, "vdpreempt", {"-m", method, otherStep}, kSent, 0}), "");
    expected[otherStep] = heldView(method == "sh" ? "S" : "H");
    EXPECT_EQ(waitForViews(road, expected), "");
    EXPECT_EQ(runRow(road, {kRoot, "vdhold", {method == "sh" ? "-s" : "-r", otherStep},
                            "vdhold: Hold command has been sent to the central manager.\n", 0}),
              "");
    if (method == "sh") {
      // vdhold -s sets the system hold; -r takes both off.
      EXPECT_EQ(runRow(road, {kRoot, "vdhold", {"-r", otherStep},
                              "vdhold: Hold command has been sent to the central manager.\n", 0}),
                "");
    }
    expected[otherStep] = runningView();
    EXPECT_EQ(waitForViews(road, expected), "");
  }
  // Removed: the history holds it so.
  EXPECT_EQ(runRow(road, {kRoot, "vdpreempt", {"-m", "rm", otherStep}, kSent, 0}), "");
  expected.erase(otherStep);
  std::string history;
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        history = road.history(1);
        return history.find("step " + otherStep + " Removed") != std::string::npos;
      },
      120))
      << history;

  // A move on this single cluster: the library's reason on standard
  // output and 1, nothing sent; the job gets no hold and runs on.
  const std::string move = running(road, "move-go", &expected);
  ASSERT_NE(move, "");
  const std::string log = c.logFile(1, "NEGOTIATOR");
  vd_test::CommandResult moved = road.run(1, kUser1, "vdmovejob", {"-C", "c2", "-j", move}, 30);
  EXPECT_EQ(moved.out, "This cluster is not part of a multicluster.\n");
  EXPECT_EQ(moved.err, "");
  EXPECT_EQ(moved.status, 1);
  EXPECT_EQ(vd_test::TempDir::read(log).find("MoveJob"), std::string::npos);
  // A peer in the command's role, naming any cluster, gets -2 and sets no
  // hold.
  {
    vd_test::VdPeerProcess peer(c, 1, {"--user", "vdtest1"});
    ASSERT_TRUE(peer.ok());
    ASSERT_EQ(peer.command("send node1 9614 163 word 0x130000A3 expect int,str,eor str:far str:" + move +
                           " ctxi:114:OrigClusterName=near;RemoteClusterName=far;OrigHostName=node1;SocketPort=4321;"
                           "ReturnNonce=t0k3n"),
              "");
    std::string why;
    const std::string answer = peer.waitLine({vd_test::jsonField("dir", "out"), vd_test::jsonField("code", 163)}, 30,
                                             1, &why);
    EXPECT_NE(answer.find("\"answer\":[-2,"), std::string::npos) << answer << why;
  }
  EXPECT_EQ(waitForViews(road, expected), "");
  road.write("move-go", "");
  road.write("other-go", "");
  EXPECT_EQ(road.eachEndedOnce(1, {move}, 120), "");
  EXPECT_EQ(c.stopMachine(2), "");
  EXPECT_EQ(c.stopMachine(1), "");
}

}  // namespace
