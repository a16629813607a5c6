// The status manager's judgments of real children (prologs, epilogs, the
// master and parallel tasks), its start-up failure states, and the flags a
// restarted starter reads back from the step's status file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "starter/environment.h"
#include "starter/job_mgr.h"
#include "starter/starter.h"
#include "starter/starter_process.h"
#include "starter/status_mgr.h"
#include "starter/tests/starter_fixture.h"
#include "vdapi/model/job.h"
#include "vdapi/model/node.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/switch_table.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_instance.h"
#include "vdapi/proc/process_manager.h"
#include "vdapi/proc/status_file.h"

namespace vd_test {
namespace {

// A step with one node, one task and two task instances, already running on node1. No starter
// program is started here: the test process makes the manager objects itself and spawns small
// shell scripts as their children.
class StatusMgrOpsTest : public StarterCluster {
 protected:
  void SetUp() override {
    StarterCluster::SetUp();
    // Done before any process object exists, since run() depends on the process layer to see its
    // children end.
    ProcessQueuedInterrupt::initStatics();
    job_ = makeJob(0, 2);
    UiLink<JobStep>* c = nullptr;
    step_ = job_->firstStep(c);
    Node* n = new Node();
    Task* t = new Task();
    for (int i = 0; i < 2; ++i) {
      TaskInstance* ti = new TaskInstance();
      ti->taskId(i);
      t->instances().append(ti);
      // A borrowed pointer into the tree below job_, kept so that tests can reach an instance
      // directly. It must not be used after TearDown deletes the job.
      instances_[i] = ti;
    }
    n->addTask(t);
    step_->nodes().append(n);
    // makeJob leaves the status PENDING. Several tests check that the state is still RUNNING
    // afterwards, so they depend on this line.
    status()->state(Status::RUNNING);
  }
  void TearDown() override {
    // The job goes first, while the configuration and hosts file it was built under are still
    // loaded.
    delete job_;
    StarterCluster::TearDown();
  }
  Status* status() { return step_->machineList().statusOf("node1"); }
  std::string messages() {
    std::string all;
    // Joins the messages without a separator, so a search finds a text whichever message holds it,
    // and an empty result means that no message has any text.
    for (int i = 0; i < status()->messages().size(); ++i) all += status()->messages()[i].c_str();
    return all;
  }
  // Runs `script` with /bin/sh in `p` and waits for its end (20 s).
  void run(StarterProcess& p, const std::string& script) {
    // The shell is the child itself, so "kill -TERM $$" in a script ends the very process being
    // judged, and messages name /bin/sh as the program. A failed assertion leaves only this
    // helper; the calling test goes on.
    ASSERT_GE(p.spawnl(nullptr, -1, nullptr, "/bin/sh", "sh", "-c", script.c_str(), nullptr), 0);
    ASSERT_EQ(p.wait(20000), 0) << "the child of '" << script << "' did not end";
  }

  Job* job_ = nullptr;
  JobStep* step_ = nullptr;
  TaskInstance* instances_[2] = {nullptr, nullptr};
};

TEST_F(StatusMgrOpsTest, TheMastersEndIsJudgedByItsWaitStatus) {
  // Distinct soft and hard values let the expected texts show that the right limit was printed, in
  // the right order: 10 and 20 for cpu, 100 and 200 for file size.
  step_->stepVars().processLimit(LIMIT_CPU).setValues(10, 20);
  step_->stepVars().processLimit(LIMIT_FILE).setValues(100, 200);
  struct Case {
    const char* what;
    std::string script;
    // The same SIGXCPU is judged in two ways. Without a notice the step is complete and the text
    // names the limits; after a notice the step is removed and no further text is added.
    bool limitNotice;
    int state;
    int task;
    const char* text;  // "" none
  } const kCases[] = {
      {"exit 0", "exit 0", false, Status::COMPLETE, TaskInstance::ENDED,
       "exited normally and returned an exit code of 0."},
      {"exit 3", "exit 3", false, Status::COMPLETE, TaskInstance::ENDED,
       "exited normally and returned an exit code of 3."},
      {"SIGXCPU after a limit notice", "kill -XCPU $$", true, Status::REMOVED,
       TaskInstance::NOT_STARTED_OTHERS_RUNNING, ""},
      {"SIGXCPU", "kill -XCPU $$", false, Status::COMPLETE, TaskInstance::ENDED,
       "Soft cpu limit exceeded. Soft limit 10, Hard limit 20"},
      {"SIGXFSZ", "kill -XFSZ $$", false, Status::COMPLETE, TaskInstance::ENDED,
       "Soft file limit exceeded. Soft limit 100, Hard limit 200"},
      {"SIGKILL", "kill -KILL $$", false, Status::COMPLETE, TaskInstance::ENDED, ""},
      {"another signal", "kill -SEGV $$", false, Status::COMPLETE, TaskInstance::ENDED,
       "terminated with a signal 11."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // All cases share one step, so its state, its messages and the first instance are put back
    // each time. Otherwise the end recorded by one case would carry over into the next.
    status()->state(Status::RUNNING);
    status()->messages().clear();
    instances_[0]->state(TaskInstance::RUNNING);
    // With a null file nothing is saved, and with a null job manager there is nobody to call back.
    // Only the step's own data changes.
    StatusMgr m(step_, nullptr, nullptr);
    m.setLimitExceeded(c.limitNotice ? 1 : 0);
    TaskProcess p(nullptr, StarterProcess::kMasterTask, instances_[0]);
    run(p, c.script);
    m.masterTaskCompleted(&p);
    EXPECT_EQ(status()->state(), c.state);
    EXPECT_EQ(instances_[0]->state(), c.task);
    // The raw wait status is stored, not the exit code: "exit 3" is kept as 3 * 256 = 768.
    EXPECT_EQ(status()->exitStatus(), p.waitStatus());
    if (*c.text) {
      EXPECT_NE(messages().find(c.text), std::string::npos) << messages();
    } else {
      // SIGKILL comes here as well: the step is complete, yet no message tells of the signal.
      EXPECT_EQ(messages(), "");
    }
  }
}

TEST_F(StatusMgrOpsTest, AParallelTaskEndingWithZeroGetsNoText) {
  StatusMgr m(step_, nullptr, nullptr);
  TaskProcess zero(nullptr, StarterProcess::kTask, instances_[0]);
  instances_[0]->state(TaskInstance::RUNNING);
  run(zero, "exit 0");
  m.taskCompleted(&zero);
  EXPECT_EQ(messages(), "");
  EXPECT_EQ(instances_[0]->state(), TaskInstance::ENDED);
  EXPECT_EQ(status()->state(), Status::RUNNING);  // not the parallel task's to change

  // Takes the second instance, as the first has already ended. No message exists up to this point,
  // so the text found below can only come from this task.
  TaskProcess three(nullptr, StarterProcess::kTask, instances_[1]);
  instances_[1]->state(TaskInstance::RUNNING);
  run(three, "exit 3");
  m.taskCompleted(&three);
  EXPECT_NE(messages().find("exited normally and returned an exit code of 3."), std::string::npos) << messages();
  EXPECT_EQ(status()->state(), Status::RUNNING);
}

TEST_F(StatusMgrOpsTest, ATaskOfAnEndedStepKeepsItsState) {
  StatusMgr m(step_, nullptr, nullptr);
  // The step is ended before its master is. The later SIGSEGV must neither turn VACATING into
  // COMPLETE nor add the signal text that a running step would get.
  m.stepTerminated(Status::VACATING);
  TaskProcess p(nullptr, StarterProcess::kMasterTask, instances_[0]);
  run(p, "kill -SEGV $$");
  m.masterTaskCompleted(&p);
  EXPECT_EQ(status()->state(), Status::VACATING);
  EXPECT_EQ(instances_[0]->state(), TaskInstance::ENDED_15);
  EXPECT_EQ(messages(), "");
}

TEST_F(StatusMgrOpsTest, PrologEndsAreJudged) {
  struct Case {
    const char* what;
    bool ue;
    std::string script;
    // Set on the manager before the completion call. With kPrologNotStarted the exit code of 255
    // is not reported: the step is still removed, but there is no text and no exit code variable.
    int outcome;  // before the end
    int verdict;
    int state;
    const char* text;
    // A wait status holds the exit code in its high byte and the signal in its low bits, so exit 2
    // gives 2 * 256 = 512, exit 5 gives 1280 and signal 15 stays 15.
    const char* exitVar;  // the exit code variable: the wait status
  } const kCases[] = {
      {"prolog exit 0", false, "exit 0", StatusMgr::kPrologNotRun, 1, Status::RUNNING, "",
       "VANDL_PROLOG_EXIT_CODE=0;"},
      {"prolog exit 2", false, "exit 2", StatusMgr::kPrologNotRun, 0, Status::REMOVED,
       "exited with an exit status of 2.", "VANDL_PROLOG_EXIT_CODE=512;"},
      {"prolog signal", false, "kill -TERM $$", StatusMgr::kPrologNotRun, 0, Status::REMOVED,
       "terminated with a signal 15.", "VANDL_PROLOG_EXIT_CODE=15;"},
      {"prolog not started", false, "exit 255", StatusMgr::kPrologNotStarted, 0, Status::REMOVED, "", ""},
      {"user prolog exit 5", true, "exit 5", StatusMgr::kPrologNotRun, 0, Status::REMOVED,
       "exited with an exit status of 5.", "VANDL_USER_PROLOG_EXIT_CODE=1280;"},
      {"user prolog signal", true, "kill -TERM $$", StatusMgr::kPrologNotRun, 0, Status::REMOVED,
       "was terminated by a signal 15.", "VANDL_USER_PROLOG_EXIT_CODE=15;"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    status()->state(Status::RUNNING);
    status()->messages().clear();
    StatusMgr m(step_, nullptr, nullptr);
    Environment env;
    StarterProcess p(nullptr, c.ue ? StarterProcess::kUeProlog : StarterProcess::kProlog);
    run(p, c.script);
    int verdict;
    // The two prologs keep separate outcomes and have separate completion calls. Setting one and
    // completing the other would leave the outcome under test unused.
    if (c.ue) {
      m.setUePrologOutcome(c.outcome);
      verdict = m.uePrologComplete(&p, &env);
    } else {
      m.setPrologOutcome(c.outcome);
      verdict = m.prologComplete(&p, &env);
    }
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(status()->state(), c.state);
    if (*c.text) {
      EXPECT_NE(messages().find(c.text), std::string::npos) << messages();
      EXPECT_NE(messages().find("/bin/sh"), std::string::npos) << messages();
    } else {
      EXPECT_EQ(messages(), "");
    }
    std::string vars;
    // The semicolon closes each entry, so that a search for a value ending in "=15;" cannot match
    // a longer number such as 1536.
    for (int i = 0; i < env.exitCodeList().size(); ++i) vars += std::string(env.exitCodeList()[i].c_str()) + ";";
    if (*c.exitVar) {
      EXPECT_NE(vars.find(c.exitVar), std::string::npos) << vars;
    } else {
      EXPECT_EQ(vars, "");
    }
  }
}

TEST_F(StatusMgrOpsTest, AnEpilogsFailureIsTextOnly) {
  StatusMgr m(step_, nullptr, nullptr);
  // Starting a prolog is what makes its epilog due, and completing the epilog clears that again.
  // No prolog has to run for this, so the test calls the two notices directly.
  m.prologProcessingStarted();
  m.uePrologProcessingStarted();
  EXPECT_EQ(m.epilogDue(), 1);
  EXPECT_EQ(m.ueEpilogDue(), 1);
  StarterProcess epilog(nullptr, StarterProcess::kEpilog);
  run(epilog, "exit 4");
  m.epilogComplete(&epilog);
  StarterProcess ue(nullptr, StarterProcess::kUeEpilog);
  run(ue, "kill -TERM $$");
  m.ueEpilogComplete(&ue);
  EXPECT_EQ(m.epilogDue(), 0);
  EXPECT_EQ(m.ueEpilogDue(), 0);
  // Neither the exit code 4 nor the signal changes the step, in contrast to a prolog, whose
  // failure removes it.
  EXPECT_EQ(status()->state(), Status::RUNNING);
  EXPECT_NE(messages().find("The epilog program, /bin/sh, exited with an exit status of 4."), std::string::npos)
      << messages();
  EXPECT_NE(messages().find("The epilog program, /bin/sh, terminated with a signal 15."), std::string::npos)
      << messages();
  EXPECT_EQ(status()->messageFlag(), 2);
}

TEST_F(StatusMgrOpsTest, StartupFailuresGiveTheStateOfTheirKind) {
  struct Case {
    int kind;
    // How many tasks are reported as started before the failure. One started task still gives a
    // rejected step, while a failure with two started gives a removed one. The value may not
    // exceed the two instances of the fixture.
    int started;
    int state;
    int task;  // -1: not a task
  } const kCases[] = {
      {StarterProcess::kProlog, 0, Status::REJECTED, -1},
      {StarterProcess::kUeProlog, 0, Status::REJECTED, -1},
      {StarterProcess::kMasterTask, 1, Status::REJECTED, TaskInstance::NOT_STARTED},
      {StarterProcess::kTask, 2, Status::REMOVED, TaskInstance::NOT_STARTED_OTHERS_RUNNING},
      {StarterProcess::kEpilog, 0, Status::COMPLETE, -1},
      {StarterProcess::kUeEpilog, 0, Status::COMPLETE, -1},
      {StarterProcess::kCheckPriv, 0, Status::REJECTED, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kind);
    // Only the messages are cleared between cases, because the state is checked through the return
    // value and not through the step.
    status()->messages().clear();
    StatusMgr m(step_, nullptr, nullptr);
    for (int i = 0; i < c.started; ++i) m.taskStarted(instances_[i]);
    // Comes after the taskStarted calls, which also take this instance, so that the failure is
    // judged from READY in each case.
    instances_[0]->state(TaskInstance::READY);
    string text("Vandl_starter: Cannot exec process.");
    int state;
    if (c.task >= 0) {
      TaskProcess p(nullptr, c.kind, instances_[0]);
      state = m.processStartupFailed(&p, text);
      EXPECT_EQ(instances_[0]->state(), c.task);
    } else {
      StarterProcess p(nullptr, c.kind);
      state = m.processStartupFailed(&p, text);
    }
    EXPECT_EQ(state, c.state);
    bool epilog = c.kind == StarterProcess::kEpilog || c.kind == StarterProcess::kUeEpilog;
    // Only the epilog kinds put the text among the step's messages. For the others the check
    // demands that it is absent.
    EXPECT_EQ(messages().find("Cannot exec process.") != std::string::npos, epilog) << messages();
    if (c.kind == StarterProcess::kProlog) {
      EXPECT_EQ(m.prologOutcome(), StatusMgr::kPrologNotStarted);
    }
    if (c.kind == StarterProcess::kUeProlog) {
      EXPECT_EQ(m.uePrologOutcome(), StatusMgr::kPrologNotStarted);
    }
  }
}

TEST_F(StatusMgrOpsTest, TasksStartedTogetherChangeTogether) {
  StatusMgr m(step_, nullptr, nullptr);
  m.stepInitialization();
  m.setupComplete();
  // Called after initialization and set-up, in the order of a real start. It ties the instances
  // together, which is why the change made to the first one below also reaches the second.
  m.allTasksStarted();
  EXPECT_EQ(status()->state(), Status::RUNNING);
  m.changeTaskState(instances_[0], TaskInstance::ENDED);
  EXPECT_EQ(instances_[1]->state(), TaskInstance::ENDED);
  // The mark is gone with a change other than running.
  m.changeTaskState(instances_[0], TaskInstance::READY);
  EXPECT_EQ(instances_[1]->state(), TaskInstance::ENDED);
}

TEST_F(StatusMgrOpsTest, ARestartedStarterReadsTheFlagsBack) {
  // The first manager and its file live in a block of their own and are gone before the same path
  // is opened again. The second manager starts with fresh flags, so what it reports must come from
  // the file.
  std::string path = dir_.file("status");
  {
    StatusFile file(string(path.c_str()));
    ASSERT_EQ(file.open(), 0);
    StatusMgr m(step_, &file, nullptr);
    m.prologProcessingStarted();
    m.uePrologProcessingStarted();
    string text("no accounting");
    m.ryAcctEnabled();
    VdSwitchTable table;
    VdSwitchTable::protocol p;
    p.adapterKey = 3;
    p.window = 17;
    table.append(p);
    p.window = 18;
    table.append(p);
    p.adapterKey = 4;
    p.window = 99;
    table.append(p);
    // Only the windows of adapter 3 are taken from the table. Windows 17 and 18 are kept, and
    // window 99 belongs to adapter 4, whose list stays empty.
    m.switchTableLoaded(&table, 3);
    m.rsetAllocated(string("rset_a rset_b"));
    m.epilogComplete(text);  // the administrator epilog has run
    EXPECT_EQ(m.adapterWindowList(3).size(), 2);
    EXPECT_EQ(m.adapterWindowList(4).size(), 0);
  }
  StatusFile file(string(path.c_str()));
  ASSERT_EQ(file.open(), 0);
  StatusMgr back(step_, &file, nullptr);
  ASSERT_EQ(back.restore(), 0);
  // Both prologs were started, but only the administrator epilog was completed, so the user epilog
  // alone is still due after the restart.
  EXPECT_EQ(back.epilogDue(), 0);
  EXPECT_EQ(back.ueEpilogDue(), 1);
  EXPECT_EQ(back.ryAcctOn(), 1);
  EXPECT_EQ(back.switchTable(), 1);
  SimpleVector<int>& windows = back.adapterWindowList(3);
  ASSERT_EQ(windows.size(), 2);
  EXPECT_EQ(windows[0], 17);
  EXPECT_EQ(windows[1], 18);
  EXPECT_EQ(back.rset(), 1);
  EXPECT_STREQ(back.rsetList().c_str(), "rset_a rset_b");

  // A step that saved nothing restores all flags clear.
  StatusFile empty(string(dir_.file("empty").c_str()));
  ASSERT_EQ(empty.open(), 0);
  StatusMgr none(step_, &empty, nullptr);
  EXPECT_EQ(none.restore(), 0);
  // One sum covers the five flags, as a single flag that is set would make it nonzero.
  EXPECT_EQ(none.epilogDue() + none.ueEpilogDue() + none.ryAcctOn() + none.switchTable() + none.rset(), 0);
}

TEST_F(StatusMgrOpsTest, ATornLastRecordIsIgnored) {
  std::string path = dir_.file("status");
  {
    StatusFile file(string(path.c_str()));
    ASSERT_EQ(file.open(), 0);
    StatusMgr m(step_, &file, nullptr);
    m.runUeEpilog(1);
    // The two records carry opposite values, so the restored flag tells which of them was used: 1
    // for the first, 0 for the second.
    m.runUeEpilog(0);
  }
  // The second record loses its last bytes, as when the starter died in
  // the middle of its write.
  std::string bytes = TempDir::read(path);
  // Ensures that something remains after 3 bytes are cut off, since a size below 3 would wrap
  // around in the unsigned subtraction.
  ASSERT_GT(bytes.size(), 4u);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes.size() - 3)), 0);
  StatusFile file(string(path.c_str()));
  ASSERT_EQ(file.open(), 0);
  StatusMgr back(step_, &file, nullptr);
  // The damaged end is not an error: restore still returns 0 and the flag keeps the value of the
  // last whole record.
  EXPECT_EQ(back.restore(), 0);
  EXPECT_EQ(back.ueEpilogDue(), 1);
}

TEST_F(StatusMgrOpsTest, ASoftLimitNoticeWithTasksAsksForTheEnd) {
  StatusMgr m(step_, nullptr, nullptr);
  // The second argument decides. With 0 the notice leaves the limit flag clear, and with 2 the
  // same text sets it.
  m.softLimitExceeded(string("Vandl_starter: Soft wall clock limit exceeded."), 0);
  EXPECT_EQ(m.limitExceeded(), 0);
  m.softLimitExceeded(string("Vandl_starter: Soft wall clock limit exceeded."), 2);
  EXPECT_EQ(m.limitExceeded(), 1);
  EXPECT_EQ(status()->messageFlag(), 2);
}

// The start-up mail goes by the step's notification; "error" mails only
// once an error set the error-mail flag, and a step restarted from a
// checkpoint has had its mail.
class MailMgr : public JobMgr {
 public:
  MailMgr(Job* job, Step* step) : JobMgr(job, step) {}
  const char* jobType() override { return "SERIAL"; }
  // Counts the call in place of sending a mail, so the test sees the decision alone.
  void sendStartupMail() override { ++mails; }
  int mails = 0;
};

TEST_F(StatusMgrOpsTest, TheStartUpMailFollowsTheNotificationAndTheErrorFlag) {
  struct Case {
    int notification;
    int errorMail;
    const char* restartFile;
    int mails;
  } const kCases[] = {
      {NOTIFY_ALWAYS, 0, "", 1}, {NOTIFY_START, 0, "", 1},  {NOTIFY_ERROR, 0, "", 0},
      {NOTIFY_ERROR, 1, "", 1},  {NOTIFY_NEVER, 1, "", 0},  {NOTIFY_COMPLETE, 1, "", 0},
      {NOTIFY_START, 0, "/ckpt/file.0", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.notification) + " " + std::to_string(c.errorMail) + " " + c.restartFile);
    step_->stepVars().setNotification(c.notification);
    step_->setRestartFile(c.restartFile);
    // The instance returns to NOT_STARTED so that each case is a first start of the master. The
    // managers are new as well, which sets the mail count and the error flag back.
    instances_[0]->state(TaskInstance::NOT_STARTED);
    MailMgr mgr(job_, step_);
    // The manager under test is given mgr explicitly, so its request for a mail arrives at the
    // counter.
    StatusMgr m(step_, nullptr, &mgr);
    m.setErrorMail(c.errorMail);
    m.masterRunning(instances_[0]);
    EXPECT_EQ(mgr.mails, c.mails);
  }
}

// A set-up error rejects the step (12) until more than one task has
// started; then the step is vacated (15), since its tasks ran.
class QuietMgr : public JobMgr {
 public:
  QuietMgr(Job* job, Step* step) : JobMgr(job, step) {}
  const char* jobType() override { return "PARALLEL"; }
  // Replaces the real clean-up with a fixed answer, as no processes stand behind the task
  // instances in this test.
  int cleanupJob() override { return 1; }
};

TEST_F(StatusMgrOpsTest, AStepErrorAfterSeveralTasksStartedVacatesTheStep) {
  struct Case {
    int started;
    int state;
  } const kCases[] = {{0, Status::REJECTED}, {1, Status::REJECTED}, {2, Status::VACATING}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.started);
    // Each case begins again as a step in its start-up phase, without messages and with no
    // instance started.
    status()->state(Status::STARTING);
    status()->messages().clear();
    for (TaskInstance* i : instances_) i->state(TaskInstance::NOT_STARTED);
    QuietMgr mgr(job_, step_);
    // The starts are reported to the job manager's own status manager, because stepError decides
    // from that count. REJECTED is requested in each case, and with two tasks started it becomes
    // VACATING.
    for (int k = 0; k < c.started; ++k) mgr.statusMgr()->taskStarted(instances_[k]);
    string msg("Vandl_starter: the set-up failed.\n");
    EXPECT_EQ(mgr.stepError(msg, Status::REJECTED), 1);
    EXPECT_EQ(status()->state(), c.state);
    EXPECT_NE(messages().find("the set-up failed."), std::string::npos) << messages();
  }
}

// The job manager opens the step's status file as it is made, and its
// status manager saves there.
class FileMgr : public JobMgr {
 public:
  FileMgr(Job* job, Step* step) : JobMgr(job, step) {}
  const char* jobType() override { return "SERIAL"; }
};

TEST_F(StatusMgrOpsTest, TheJobManagerOpensTheStepsStatusFile) {
  Starter starter(0);
  // The file is named after the step id, inside the starter_status directory that the fixture
  // makes below SPOOL.
  std::string path = spool_ + "/starter_status/node1.45.0";
  {
    FileMgr mgr(job_, step_);
    ASSERT_NE(mgr.statusFile(), nullptr);
    struct stat st;
    // lstat does not follow a symbolic link, so the mode belongs to the entry at this path itself.
    // 0600 leaves access to the owner only.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Saved through the job manager's file. The block then ends the manager, and a separate
    // StatusFile reads the value back from disk.
    mgr.statusMgr()->runUeEpilog(1);
  }
  StatusFile file(string(path.c_str()));
  ASSERT_EQ(file.open(), 0);
  StatusMgr back(step_, &file, nullptr);
  ASSERT_EQ(back.restore(), 0);
  EXPECT_EQ(back.ueEpilogDue(), 1);
}

}  // namespace
}  // namespace vd_test
