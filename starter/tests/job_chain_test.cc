// The job manager chain end to end (job_chain_fixture.h): the main road,
// set-up failures, orders, limits, prologs and epilogs, recovery, mail,
// checkpoints and a FIFO input.
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "starter/tests/job_chain_fixture.h"

namespace {

using job_chain_test::JobChainTest;
using startd_test::Report;

TEST_F(JobChainTest, ASerialStepRunsAsItsOwnerAndReportsItsExitStatus) {
  ASSERT_EQ(startStartd(programFolder()), "");
  ASSERT_EQ(jobStart(serialJob(60)), 1);
  const std::string id = stepIdOf(60);
  ASSERT_EQ(waitFor([&] {
              std::vector<int> s = states(id);
              return !s.empty() && (s.back() == 11 || s.back() == 12 || s.back() == 13 || s.back() == 15);
            }, 60),
            "");
  std::vector<Report> r = reportsOf(vd::kCmdJobStatus, id);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().state, 11) << r.back().message;
  EXPECT_TRUE(WIFEXITED(r.back().exitStatus) && WEXITSTATUS(r.back().exitStatus) == 3) << r.back().exitStatus;
  std::vector<int> s = states(id);
  EXPECT_NE(std::find(s.begin(), s.end(), 2), s.end());
  EXPECT_NE(std::find(s.begin(), s.end(), 4), s.end());
  const vd_test::TestUser& u = vd_test::testUser(0);
  std::string out = vd_test::TestCluster::read(iwd_ + "/out");
  EXPECT_NE(out.find("uid=" + std::to_string(u.uid) + " gid=" + std::to_string(u.gid)), std::string::npos) << out;
  EXPECT_NE(out.find("pwd=" + iwd_), std::string::npos) << out;
  EXPECT_NE(out.find("umask=0027"), std::string::npos) << out;
  EXPECT_NE(out.find("step=" + id), std::string::npos) << out;
  EXPECT_NE(out.find("to-stderr"), std::string::npos) << out;
  struct stat st;
  ASSERT_EQ(stat((iwd_ + "/out").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, u.uid);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", id + ": UserTasksTerminated"), "");
}

// Set-up failures: each ends the step with its message and state, and the
// starter still reports it and ends.
TEST_F(JobChainTest, SetUpFailuresRejectTheStepWithTheirMessage) {
  ASSERT_EQ(startStartd(programFolder()), "");
  const vd_test::TestUser& u = vd_test::testUser(0);
  struct Case {
    const char* name;
    std::function<void(Job*, const std::string& id)> prepare;
    int state;
    const char* message;
  } const kCases[] = {
      {"no execute folder",
       [&](Job*, const std::string&) { rename(cluster_->executeDir(2).c_str(), (cluster_->executeDir(2) + ".away").c_str()); },
       12, "Cannot chdir to execute directory"},
      {"credentials refused",
       [](Job* j, const std::string&) { j->credential()->setFlags(j->credential()->flags() | (Credential::kFetchMask & ~Credential::kDce)); }, 12,
       "Cannot get user credentials from Schedd."},
      {"owner root",
       [](Job* j, const std::string&) { j->credential()->setIdentity(string("root"), 0, string("root"), 0); }, 12,
       "Cannot run a job for root, uid=0, gid=0."},
      {"the owner's uid is another here",
       [&](Job* j, const std::string&) { j->credential()->setIdentity(string(u.name.c_str()), u.uid + 7, string(u.name.c_str()), u.gid); },
       12, "Uid cannot be verified on node2."},
      {"a staged file already there",
       [&](Job*, const std::string& id) {
         std::string run = cluster_->executeDir(2) + "/" + id;
         mkdir(run.c_str(), 0700);
         chown(run.c_str(), u.uid, u.gid);
         std::ofstream(run + "/prog") << "planted\n";
       },
       12, "The staged executable"},
      {"the check cannot take the identity",
       [&](Job* j, const std::string&) { setIwd(j, ownFolder("exit-1")); }, 12, "Cannot set user credentials."},
      {"the check exits 2", [&](Job* j, const std::string&) { setIwd(j, ownFolder("exit-2")); }, 12,
       "Unable to validate privileges for stdio."},
      {"the check exits 4", [&](Job* j, const std::string&) { setIwd(j, ownFolder("exit-4")); }, 12,
       "Unable to validate privileges for stdio."},
      {"the check is killed", [&](Job* j, const std::string&) { setIwd(j, ownFolder("killed")); }, 12,
       "Unable to validate privileges for stdio."},
      {"no standard input",
       [&](Job* j, const std::string&) {
         setIwd(j, ownFolder("real"));
         firstStep(j)->stepVars().inputFile() = "missing-input";
       },
       12, "Cannot open stdin file."},
      {"an output folder the owner cannot write",
       [&](Job* j, const std::string&) {
         setIwd(j, ownFolder("real"));
         firstStep(j)->stepVars().outputFile() = "/proc/out";
         firstStep(j)->stepVars().errorFile() = "/proc/out";
       },
       12, "Cannot open stdout file."},
      {"a standard error the owner cannot write",
       [&](Job* j, const std::string&) {
         setIwd(j, ownFolder("real"));
         firstStep(j)->stepVars().errorFile() = "/proc/err";
       },
       12, "Cannot open stderr file."},
      {"the program's output cannot be opened",
       [&](Job* j, const std::string&) {
         setIwd(j, ownFolder("exit-0"));
         firstStep(j)->stepVars().outputFile() = "no-such-folder/out";
       },
       12, "Cannot open file"},
      {"executable refused", [&](Job*, const std::string&) { answer59_ = 0; }, 12,
       "Cannot receive executable from Schedd"},
  };
  int number = 100;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    answer59_ = 1;
    Job* job = serialJob(number);
    std::string id = stepIdOf(number);
    c.prepare(job, id);
    ASSERT_EQ(jobStart(job), 1);
    Report r = finalReport(id);
    EXPECT_EQ(r.state, c.state) << r.message;
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    EXPECT_EQ(vd_test::TestCluster::read(iwd_ + "/out").find("uid="), std::string::npos);
    // The execute folder is back for the next case.
    rename((cluster_->executeDir(2) + ".away").c_str(), cluster_->executeDir(2).c_str());
    ++number;
  }
}

// A program that records the signals it gets and its parent (the
// starter), then waits.
const char kTrapProgram[] =
    "#!/bin/sh\n"
    "echo $PPID > ppid.$VANDL_STEP_ID\n"
    "for s in HUP INT QUIT USR1 USR2 XCPU TERM; do trap \"echo $s >> sig.$VANDL_STEP_ID; exit 0\" $s; done\n"
    "echo ready > ready.$VANDL_STEP_ID\n"
    "while :; do sleep 0.05; done\n";

// The order table on a running step: how the order comes, the final
// state, the signal the program sees; a second order only logs.
TEST_F(JobChainTest, OrdersEndARunningStepWithTheirStateAndSignal) {
  program(kTrapProgram);
  ASSERT_EQ(startStartd(programFolder()), "");
  struct Case {
    const char* name;
    int order;   // a machine daemon order, or 0
    int signal;  // else a signal to the starter
    int state;
    const char* seen;
  } const kCases[] = {
      {"remove", vd::kCmdStartdRemove, 0, 13, "TERM"},
      {"vacate", vd::kCmdStartdVacate, 0, 15, "TERM"},
      {"complete", vd::kCmdCompleteJob, 0, 11, "TERM"},
      {"reject", 0, SIGHUP, 12, "TERM"},
      {"kill", 0, SIGQUIT, 13, "QUIT"},
      {"flush of a step without checkpoints", 0, SIGUSR2, 15, "TERM"},
  };
  int number = 200;
  const std::string real = ownFolder("real");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string id = stepIdOf(number);
    Job* job = serialJob(number++);
    setIwd(job, real);
    ASSERT_EQ(jobStart(job), 1);
    ASSERT_EQ(vd_test::TestCluster::waitForText(real + "/ready." + id, "ready", 30), "");
    pid_t starter = atoi(vd_test::TestCluster::read(real + "/ppid." + id).c_str());
    ASSERT_GT(starter, 1);
    if (c.order) {
      order(c.order, id);
    } else {
      kill(starter, c.signal);
    }
    Report r = finalReport(id);
    EXPECT_EQ(r.state, c.state) << r.message;
    EXPECT_EQ(vd_test::TestCluster::read(real + "/sig." + id), std::string(c.seen) + "\n");
  }
}

// A program that ignores SIGTERM is killed when the exit timer fires; a
// second order on the ended step only logs.
TEST_F(JobChainTest, TheExitTimerKillsWhatIgnoresTheOrder) {
  program("#!/bin/sh\ntrap '' TERM\necho $PPID > ppid\nwhile :; do sleep 0.05; done\n");
  vd_test::ClusterOptions o = cluster_->options();
  o.config_extra += "TIMER_SCALE = 100\n";
  cluster_->rewrite(o);
  ASSERT_EQ(cluster_->useAs(1), "");
  ASSERT_EQ(startStartd(programFolder()), "");
  const std::string dir = ownFolder("real");
  Job* job = serialJob(300);
  setIwd(job, dir);
  std::string id = stepIdOf(300);
  ASSERT_EQ(jobStart(job), 1);
  ASSERT_EQ(vd_test::TestCluster::waitForText(dir + "/ppid", "\n", 30), "");
  pid_t starter = atoi(vd_test::TestCluster::read(dir + "/ppid").c_str());
  kill(starter, SIGTERM);
  // The second order only once the first is in: two pending signals come
  // lowest number first.
  const std::string log = starterLog(starter);
  ASSERT_EQ(vd_test::TestCluster::waitForText(log, "Received vacate order", 20), "");
  kill(starter, SIGINT);
  Report r = finalReport(id);
  EXPECT_EQ(r.state, 15) << r.message;
  EXPECT_TRUE(WIFSIGNALED(r.exitStatus) && WTERMSIG(r.exitStatus) == SIGKILL) << r.exitStatus;
  std::string text = vd_test::TestCluster::read(log);
  EXPECT_NE(text.find("Remove order is being ignored, step is already in a terminated state"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Timer waiting for all processes to terminated has expired."), std::string::npos) << text;
}

// Suspend stops the program's process group, resume lets it go on. The
// program forks its child before it writes the pids and then only waits:
// a shell caught between vfork and its child's exec would sit in
// uninterruptible sleep with the stop pending, never showing as stopped.
TEST_F(JobChainTest, SuspendAndResumeStopAndContinueTheProgram) {
  ASSERT_EQ(startStartd(programFolder()), "");
  const std::string id = stepIdOf(310);
  pid_t starter = runProgram(310, "#!/bin/sh\nsleep 600 &\necho $$ $! > pids\necho $PPID > ppid\nwait\n", "suspend");
  ASSERT_GT(starter, 1);
  std::istringstream in(vd_test::TestCluster::read(ownFolder("suspend") + "/pids"));
  pid_t prog = 0, child = 0;
  in >> prog >> child;
  ASSERT_GT(prog, 1);
  ASSERT_GT(child, 1);
  auto state = processState;
  kill(starter, SIGUSR1);
  EXPECT_EQ(waitFor([&] { return state(prog) == 'T' && state(child) == 'T'; }, 20), "")
      << "program " << state(prog) << ", its child " << state(child);
  kill(starter, SIGCONT);
  EXPECT_EQ(waitFor([&] { return state(prog) != 'T' && state(child) != 'T'; }, 20), "")
      << "program " << state(prog) << ", its child " << state(child);
  order(vd::kCmdStartdRemove, id);
  EXPECT_EQ(finalReport(id).state, 13);
}

// A preemption by suspension (JobPreempt 95) stops the program's process
// group until JobResume 96; a suspension and resume of the machine in
// between neither continues it early nor leaves it stopped after.
TEST_F(JobChainTest, APreemptionStopsTheProgramUntilItsResumeWhateverTheMachineDoes) {
  ASSERT_EQ(startStartd(programFolder()), "");
  const std::string id = stepIdOf(311);
  pid_t starter = runProgram(311, "#!/bin/sh\nsleep 600 &\necho $$ $! > pids\necho $PPID > ppid\nwait\n", "preempt");
  ASSERT_GT(starter, 1);
  std::istringstream in(vd_test::TestCluster::read(ownFolder("preempt") + "/pids"));
  pid_t prog = 0, child = 0;
  in >> prog >> child;
  ASSERT_GT(prog, 1);
  ASSERT_GT(child, 1);
  auto state = processState;
  auto stopped = [&] { return state(prog) == 'T' && state(child) == 'T'; };
  const std::string log = starterLog(starter);
  order(vd::kCmdJobPreempt, id);
  EXPECT_EQ(waitFor(stopped, 20), "") << "program " << state(prog) << ", its child " << state(child);
  kill(starter, SIGUSR1);
  ASSERT_EQ(vd_test::TestCluster::waitForText(log, "its processes are stopped already", 20), "");
  kill(starter, SIGCONT);
  ASSERT_EQ(vd_test::TestCluster::waitForText(log, "its processes stay stopped", 20), "");
  EXPECT_TRUE(stopped()) << "program " << state(prog) << ", its child " << state(child);
  order(vd::kCmdJobResume, id);
  EXPECT_EQ(waitFor([&] { return state(prog) != 'T' && state(child) != 'T'; }, 20), "")
      << "program " << state(prog) << ", its child " << state(child);
  order(vd::kCmdStartdRemove, id);
  EXPECT_EQ(finalReport(id).state, 13);
}

// The master's suspension of the machine reaches a step that has no live
// child: its privilege check has ended, but a process the check left
// still holds the check's output, so the step waits between children.
// Nothing is signalled; the program the step then starts is held stopped
// until the machine is resumed, and then runs to its end.
TEST_F(JobChainTest, ASuspensionBetweenChildrenHoldsTheNextChildUntilTheResume) {
  program("#!/bin/sh\necho ran > ran\nexit 0\n");
  ASSERT_EQ(startStartd(programFolder()), "");
  const std::string dir = ownFolder("held");
  Job* job = serialJob(320);
  setIwd(job, dir);
  std::string id = stepIdOf(320);
  ASSERT_EQ(jobStart(job), 1);
  ASSERT_EQ(vd_test::TestCluster::waitForText(dir + "/starter", "\n", 30), "");
  pid_t starter = atoi(vd_test::TestCluster::read(dir + "/starter").c_str());
  ASSERT_GT(starter, 1);
  const std::string log = starterLog(starter);
  // The check has been reaped once its process is gone.
  pid_t checkPid = atoi(vd_test::TestCluster::read(dir + "/check").c_str());
  ASSERT_GT(checkPid, 1);
  const std::string check = "/proc/" + std::to_string(checkPid);
  ASSERT_EQ(waitFor([&] { return access(check.c_str(), F_OK) != 0; }, 20), "");
  EXPECT_EQ(masterOrder(vd::kCmdSuspend), "sent\n");
  ASSERT_EQ(vd_test::TestCluster::waitForText(log, "Suspending step with no active processes", 20), "");
  EXPECT_EQ(vd_test::TestCluster::read(log).find("Sending signal 19"), std::string::npos);

  std::ofstream(dir + "/release") << "go\n";
  const std::string started = "Main task program started (pid=";
  ASSERT_EQ(vd_test::TestCluster::waitForText(log, started, 30), "");
  std::string text = vd_test::TestCluster::read(log);
  pid_t prog = atoi(text.c_str() + text.find(started) + started.size());
  ASSERT_GT(prog, 1);
  auto state = [&] { return processState(prog); };
  EXPECT_EQ(waitFor([&] { return state() == 'T'; }, 20), "") << "the program is not held: " << state();
  EXPECT_EQ(vd_test::TestCluster::read(dir + "/ran"), "");

  EXPECT_EQ(masterOrder(vd::kCmdResumeSchedd), "sent\n");
  Report r = finalReport(id);
  EXPECT_EQ(r.state, 11) << r.message;
  EXPECT_TRUE(WIFEXITED(r.exitStatus) && WEXITSTATUS(r.exitStatus) == 0) << r.exitStatus;
  EXPECT_EQ(vd_test::TestCluster::read(dir + "/ran"), "ran\n");
  std::vector<int> s = states(id);
  EXPECT_NE(std::find(s.begin(), s.end(), 4), s.end()) << "the machine daemon heard the step running";
}

// Orders that come once the program has ended, while the epilog runs:
// the step is terminated, so the suspension and the resume only log, the
// epilog is not stopped and the step ends with the program's state.
TEST_F(JobChainTest, ASuspensionAfterTheProgramEndedOnlyLogs) {
  const std::string seen = sharedFolder("seen");
  addConfig("VANDL_USERID = root\n");
  const std::string release = seen + "/release";
  std::string stanza = programFolder() + "    JOB_EPILOG = " +
                       witness("epilog", seen + "/epilog",
                               "echo $PPID > " + seen + "/starter\n"
                               "i=0\nwhile [ ! -e " + release + " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
                               "echo done > " + seen + "/epilog-done\n") +
                       "\n";
  ASSERT_EQ(startStartd(stanza), "");
  program("#!/bin/sh\nexit 0\n");
  std::string id = stepIdOf(330);
  ASSERT_EQ(jobStart(serialJob(330)), 1);
  ASSERT_EQ(vd_test::TestCluster::waitForText(seen + "/starter", "\n", 30), "");
  pid_t starter = atoi(vd_test::TestCluster::read(seen + "/starter").c_str());
  ASSERT_GT(starter, 1);
  const std::string log = starterLog(starter);
  EXPECT_EQ(masterOrder(vd::kCmdSuspend), "sent\n");
  EXPECT_EQ(vd_test::TestCluster::waitForText(
                log, "Suspend order is being ignored, step is already in a terminated state (Complete)", 20),
            "");
  EXPECT_EQ(masterOrder(vd::kCmdResumeSchedd), "sent\n");
  EXPECT_EQ(vd_test::TestCluster::waitForText(
                log, "Resume order is being ignored, step is already in a terminated state (Complete)", 20),
            "");
  std::ofstream(release) << "go\n";
  Report r = finalReport(id);
  EXPECT_EQ(r.state, 11) << r.message;
  EXPECT_EQ(vd_test::TestCluster::read(seen + "/epilog-done"), "done\n");
  EXPECT_EQ(vd_test::TestCluster::read(log).find("Sending signal 19"), std::string::npos);
}

// The machine daemon stops while its step runs, and the step ends after
// that: the starter does not wait out its retry window for a daemon that is
// gone, and the daemon started again reports the outcome from the final
// status file, once.
TEST_F(JobChainTest, AStepEndingAfterItsMachineDaemonStoppedLeavesNoStarterBehind) {
  ASSERT_EQ(startStartd(programFolder()), "");
  const std::string id = stepIdOf(340);
  pid_t starter = runProgram(340, "#!/bin/sh\necho $PPID > ppid\nwhile [ ! -e go ]; do sleep 0.05; done\nexit 5\n",
                             "ending");
  ASSERT_GT(starter, 1);
  const std::string dir = ownFolder("ending");
  // Running has reached the queue daemon: no report of the running step is
  // still on its way when the daemon stops.
  ASSERT_EQ(waitFor([&] {
              std::vector<int> s = states(id);
              return !s.empty() && s.back() == 4;
            }, 30),
            "");
  startd_->signal(SIGTERM);
  int status = startd_->waitExit(30);
  startd_ = nullptr;
  ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::ofstream(dir + "/go") << "\n";
  auto gone = [&] {
    char state = processState(starter);
    return state == '?' || state == 'Z';
  };
  EXPECT_EQ(waitFor(gone, 60), "") << "the starter still runs";
  const std::string log = vd_test::TestCluster::read(starterLog(starter));
  EXPECT_NE(log.find("No socket at " + cluster_->commDir(2) + "/.vandl_startd_sun"), std::string::npos) << log;
  // One attempt per send, on the Unix path and over TCP: none retried.
  EXPECT_EQ(log.find("retry_count=2"), std::string::npos) << log;

  ASSERT_EQ(startStartd(programFolder()), "");
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", id + ": the starter's final status 11 is taken from its status file."),
            "");
  Report r = finalReport(id);
  EXPECT_EQ(r.state, 11) << r.message;
  EXPECT_TRUE(WIFEXITED(r.exitStatus) && WEXITSTATUS(r.exitStatus) == 5) << r.exitStatus;
  std::vector<int> states = this->states(id);
  EXPECT_EQ(std::count(states.begin(), states.end(), 11), 1);
}

// JobLimit notices from the machine daemon on a running step.
TEST_F(JobChainTest, LimitNoticesEndOrSignalTheStep) {
  ASSERT_EQ(startStartd(programFolder()), "");
  const char* kDiesOfXcpu = "#!/bin/sh\necho $PPID > ppid\nwhile :; do sleep 0.05; done\n";
  const char* kCatchesXcpu = "#!/bin/sh\ntrap 'echo XCPU > sig; exit 0' XCPU\necho $PPID > ppid\nwhile :; do sleep 0.05; done\n";
  struct Case {
    const char* name;
    const char* program;
    int type, kind;
    int state;
    int signal;  // the program's end: by this signal, or 0 (exit 0)
    const char* message;
  } const kCases[] = {
      {"soft job cpu, the program dies of it", kDiesOfXcpu, 1, 11, 13, SIGXCPU, "Soft job cpu limit exceeded."},
      {"soft job cpu, the program catches it", kCatchesXcpu, 1, 11, 11, 0, "Soft job cpu limit exceeded."},
      {"hard job cpu", kDiesOfXcpu, 0, 11, 13, SIGKILL, "Hard job cpu limit exceeded."},
      {"hard wall clock", kDiesOfXcpu, 2, 12, 13, SIGKILL, "Hard wall clock limit exceeded."},
      {"hard checkpoint time", kDiesOfXcpu, 4, 13, 13, SIGKILL, "Hard checkpoint time limit exceeded."},
  };
  int number = 400;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string id = stepIdOf(number);
    pid_t starter = runProgram(number, c.program, "limit-" + std::to_string(number));
    ++number;
    ASSERT_GT(starter, 1);
    ASSERT_EQ(jobLimit(starter, c.type, c.kind, 10, 20), "");
    Report r = finalReport(id);
    EXPECT_EQ(r.state, c.state) << r.message;
    if (c.signal) {
      EXPECT_TRUE(WIFSIGNALED(r.exitStatus) && WTERMSIG(r.exitStatus) == c.signal) << r.exitStatus;
    } else {
      EXPECT_TRUE(WIFEXITED(r.exitStatus) && WEXITSTATUS(r.exitStatus) == 0) << r.exitStatus;
    }
    EXPECT_NE(r.message.find(std::string(c.message)), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("limit exceeded. Soft limit 10, Hard limit 20"), std::string::npos) << r.message;
  }
  // Type 6 only changes the limit: the program runs on until removed.
  std::string id = stepIdOf(number);
  pid_t starter = runProgram(number, kDiesOfXcpu, "limit-6");
  ASSERT_GT(starter, 1);
  ASSERT_EQ(jobLimit(starter, 6, 11, 10, 20), "");
  usleep(200000);
  EXPECT_TRUE(states(id).empty() || states(id).back() == 4);
  order(vd::kCmdStartdRemove, id);
  EXPECT_EQ(finalReport(id).state, 13);
}

// The administrator's prolog and epilog run as the Vandrel account from
// its home with /dev/null as standard files; the epilog sees the
// program's wait status. An empty standard-error file is gone before the
// epilog runs.
TEST_F(JobChainTest, PrologAndEpilogRunAroundTheProgram) {
  const std::string seen = sharedFolder("seen");
  addConfig("VANDL_USERID = root\n");
  std::string stanza = programFolder() + "    JOB_PROLOG = " +
                       witness("prolog", seen + "/prolog", "umask > " + seen + "/umask\n") + "\n" +
                       "    JOB_EPILOG = " + witness("epilog", seen + "/epilog", "ls " + iwd_ + " > " + seen + "/files\n") + "\n";
  ASSERT_EQ(startStartd(stanza), "");
  program("#!/bin/sh\necho out\nexit 5\n");
  Job* job = serialJob(500);
  firstStep(job)->stepVars().errorFile() = "err";
  ASSERT_EQ(jobStart(job), 1);
  Report r = finalReport(stepIdOf(500));
  EXPECT_EQ(r.state, 11) << r.message;
  std::string prolog = vd_test::TestCluster::read(seen + "/prolog");
  std::string epilog = vd_test::TestCluster::read(seen + "/epilog");
  for (const std::string* text : {&prolog, &epilog}) {
    EXPECT_NE(text->find("uid=0 "), std::string::npos) << *text;
    EXPECT_NE(text->find("pwd=/root"), std::string::npos) << *text;
    EXPECT_NE(text->find("fd0=/dev/null fd1=/dev/null fd2=/dev/null"), std::string::npos) << *text;
    EXPECT_NE(text->find("VANDL_STEP_ID=" + stepIdOf(500)), std::string::npos) << *text;
  }
  EXPECT_NE(epilog.find("VANDL_JOB_STEP_EXIT_CODE=" + std::to_string(5 << 8)), std::string::npos) << epilog;
  std::string files = vd_test::TestCluster::read(seen + "/files");
  EXPECT_NE(files.find("out"), std::string::npos) << files;
  EXPECT_EQ(files.find("err"), std::string::npos) << files;
  // The starter runs with umask 0; what it starts for the system does not.
  EXPECT_EQ(vd_test::TestCluster::read(seen + "/umask"), "0022\n");
}

// A failed prolog skips the program and still runs the epilog. Both run
// as the configured administrative account, here an ordinary one.
TEST_F(JobChainTest, AFailedPrologSkipsTheProgramAndRunsTheEpilog) {
  const std::string seen = sharedFolder("seen");
  struct passwd* admin = getpwnam("vandl");
  ASSERT_NE(admin, nullptr) << "the test users' fixture makes the account vandl";
  const std::string adminUid = "uid=" + std::to_string(admin->pw_uid) + " ";
  addConfig("VANDL_USERID = vandl\n");
  std::string stanza = programFolder() + "    JOB_PROLOG = " + witness("prolog", seen + "/prolog", "exit 1\n") +
                       "\n" + "    JOB_EPILOG = " + witness("epilog", seen + "/epilog") + "\n";
  ASSERT_EQ(startStartd(stanza), "");
  ASSERT_EQ(jobStart(serialJob(510)), 1);
  Report r = finalReport(stepIdOf(510));
  EXPECT_EQ(r.state, 13) << r.message;
  EXPECT_NE(r.message.find("exited with an exit status of 1"), std::string::npos) << r.message;
  std::string prolog = vd_test::TestCluster::read(seen + "/prolog");
  std::string epilog = vd_test::TestCluster::read(seen + "/epilog");
  EXPECT_NE(prolog.find(adminUid), std::string::npos) << prolog;
  EXPECT_NE(epilog.find(adminUid), std::string::npos) << epilog;
  EXPECT_NE(epilog.find("fd0=/dev/null fd1=/dev/null fd2=/dev/null"), std::string::npos) << epilog;
  EXPECT_EQ(vd_test::TestCluster::read(iwd_ + "/out"), "");
}

// A starter killed by SIGKILL: the machine daemon's recovery starter
// reports the step vacated, runs the epilog due and ends.
TEST_F(JobChainTest, ARecoveryStarterVacatesTheStepAndRunsTheEpilog) {
  const std::string seen = sharedFolder("seen");
  addConfig("VANDL_USERID = root\n");
  std::string stanza = programFolder() + "    JOB_EPILOG = " + witness("epilog", seen + "/epilog") + "\n";
  ASSERT_EQ(startStartd(stanza), "");
  std::string id = stepIdOf(520);
  pid_t starter = runProgram(520, "#!/bin/sh\necho $PPID > ppid\nwhile :; do sleep 0.05; done\n", "recover");
  ASSERT_GT(starter, 1);
  ASSERT_EQ(waitFor([&] {
              std::vector<int> s = states(id);
              return !s.empty() && s.back() == 4;
            }),
            "");
  kill(starter, SIGKILL);
  Report r = finalReport(id);
  EXPECT_EQ(r.state, 15) << r.message;
  EXPECT_NE(r.message.find("terminated before the job step completed. The job step is vacated."), std::string::npos)
      << r.message;
  EXPECT_EQ(vd_test::TestCluster::waitForText(seen + "/epilog", "VANDL_STEP_ID=" + id, 20), "");
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", id + ": UserTasksTerminated"), "");
}

// Start-up mail by the step's notification: start mails the owner,
// never and error (without an error) send nothing.
TEST_F(JobChainTest, StartMailFollowsTheNotification) {
  const std::string box = sharedFolder("mail");
  std::ofstream(files_.file("mail.sh")) << "#!/bin/sh\n{ echo \"args: $*\"; cat; } > " << box << "/mail.$$\n";
  chmod(files_.file("mail.sh").c_str(), 0755);
  addConfig("MAIL = " + files_.file("mail.sh") + "\n");
  ASSERT_EQ(startStartd(programFolder()), "");
  program("#!/bin/sh\nexit 0\n");
  struct Case {
    int notification;
    bool mails;
  } const kCases[] = {{2, true}, {0, true}, {3, false}, {1, false}};
  int number = 530;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.notification);
    Job* job = serialJob(number);
    job->submitHost() = "node1";
    job->setName(string("payroll"));
    firstStep(job)->setName(string("first"));
    firstStep(job)->stepVars().setNotification(c.notification);
    std::string id = stepIdOf(number++);
    ASSERT_EQ(jobStart(job), 1);
    EXPECT_EQ(finalReport(id).state, 11);
    std::string all;
    if (c.mails) {
      EXPECT_EQ(waitFor([&] {
                  all = mailText(box);
                  return all.find(id) != std::string::npos;
                }),
                "");
      EXPECT_NE(all.find("Your job step, \"" + id + "\" has started."), std::string::npos) << all;
      EXPECT_NE(all.find(vd_test::testUser(0).name + "@node1"), std::string::npos) << all;
      EXPECT_NE(all.find("NonParallel"), std::string::npos) << all;
    }
  }
  // Only the two mailing steps left a mail, and the mail program made
  // them with the administrative umask, not the starter's 0.
  int count = 0;
  mailText(box, &count);
  EXPECT_EQ(count, 2);
  DIR* d = opendir(box.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    struct stat st{};
    ASSERT_EQ(stat((box + "/" + e->d_name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << e->d_name;
  }
  if (d) closedir(d);
}

// Checkpoints of a serial step with a stand-in checkpoint program: the
// files alternate.
TEST_F(JobChainTest, CheckpointsAlternateTheirFiles) {
  std::string bin = programFolder();
  std::string ckpt = files_.file("bin/vdckptstarter");
  // Writes its file ($1), then the 16-byte header (rc 0) and a message.
  std::ofstream(ckpt) << "#!/bin/sh\necho \"$*\" > \"$1\"\n"
                         "printf '\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000done'\n";
  chmod(ckpt.c_str(), 0755);
  ASSERT_EQ(startStartd(bin), "");
  program("#!/bin/sh\necho $PPID > ppid\nwhile :; do sleep 0.05; done\n");
  const std::string dir = ownFolder("ckpt");
  Job* job = serialJob(600);
  setIwd(job, dir);
  checkpointable(job, dir);
  std::string id = stepIdOf(600);
  ASSERT_EQ(jobStart(job), 1);
  pid_t starter = waitRunning(dir, id);
  ASSERT_GT(starter, 1);
  const std::string log = starterLog(starter);
  EXPECT_EQ(ckptOrder(id), 1);
  ASSERT_EQ(vd_test::TestCluster::waitForText(dir + "/ck.0", "continue", 20), "") << vd_test::TestCluster::read(log);
  ASSERT_EQ(vd_test::TestCluster::waitForText(log, "Checkpoint start process", 20), "");
  usleep(20000);
  EXPECT_EQ(ckptOrder(id), 1);
  ASSERT_EQ(vd_test::TestCluster::waitForText(dir + "/ck.1", dir + "/ck.0", 20), "") << vd_test::TestCluster::read(log);
  order(vd::kCmdStartdRemove, id);
  EXPECT_EQ(finalReport(id).state, 13);
}

// A standard input naming a FIFO: the check passes it, the program's
// open waits, and the step still takes orders.
TEST_F(JobChainTest, AFifoInputStillLetsTheStepTakeOrders) {
  ASSERT_EQ(startStartd(programFolder()), "");
  const std::string dir = ownFolder("fifo");
  ASSERT_EQ(mkfifo((dir + "/in").c_str(), 0666), 0);
  Job* job = serialJob(610);
  setIwd(job, dir);
  firstStep(job)->stepVars().inputFile() = "in";
  std::string id = stepIdOf(610);
  ASSERT_EQ(jobStart(job), 1);
  ASSERT_EQ(waitFor([&] {
              std::vector<int> s = states(id);
              return !s.empty() && s.back() == 4;
            }),
            "");
  EXPECT_EQ(order(vd::kCmdStartdRemove, id), 1);
  EXPECT_EQ(finalReport(id).state, 13);
}

}  // namespace
