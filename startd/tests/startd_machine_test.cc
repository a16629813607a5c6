// The machine as the machine daemon reports it and as the master and the
// run policy steer it: the figures of StartdUpdate 170, the state text and
// the signals the master's orders and the policy give the starters, the
// keyboard datagram, START at a JobStart, and the end at SIGTERM.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "startd/tests/startd_fixture.h"
#include "vdapi/net/command_codes.h"

namespace startd_test {
namespace {

constexpr int kDispatch = 1700000400;

// Polls every second, an update every two polls.
const char kFastPolls[] = "    POLLING_FREQUENCY = 1\n    POLLS_PER_UPDATE = 2\n";

class StartdMachineTest : public StartdTest {
 protected:
  void SetUp() override {
    StartdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(startCollector(), "");
  }
  ::testing::AssertionResult waitState(const std::string& state, Update* got = nullptr) {
    return waitUpdate([&](const Update& u) { return u.state == state; }, got);
  }
  // The keyboard datagram, as root on node2.
  std::string touchKeyboard() { return sendAs(*cluster_, 2, 0, 0, "dgram", vd::kCmdXEvent, "-"); }
  // Keeps touching the keyboard until the record holds `text`: a policy on
  // KeyboardIdle then holds however late its polls come. "" or what was
  // waited for.
  std::string touchKeyboardUntilRecord(const std::string& text, int seconds = 60) {
    for (int i = 0; i < seconds; ++i) {
      if (touchKeyboard() != "sent\n") return "the keyboard datagram was not sent";
      if (waitRecord(text, 1).empty()) return "";
    }
    return "touched the keyboard for " + std::to_string(seconds) + " s and the record has no \"" + text + "\":\n" +
           record();
  }
};

TEST_F(StartdMachineTest, TheUpdateCarriesTheMachinesFigures) {
  ASSERT_EQ(startStartd(kFastPolls), "");
  Update u;
  ASSERT_TRUE(waitState("Idle", &u));
  EXPECT_EQ(u.name, "node2");
  EXPECT_GE(u.load, 0);
  EXPECT_EQ(u.cpus, sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_GT(u.realMemory, 0);
  EXPECT_GT(u.freeMemory, 0);
  EXPECT_LE(u.freeMemory, u.totalMemory);
  EXPECT_GT(u.virtualMemory, 0);
  struct utsname n;
  ASSERT_EQ(uname(&n), 0);
  EXPECT_EQ(u.arch, n.machine);
  EXPECT_EQ(u.opsys, "Linux");
  struct statvfs s;
  ASSERT_EQ(statvfs(cluster_->executeDir(2).c_str(), &s), 0);
  long long free = static_cast<long long>(s.f_bavail) * static_cast<long long>(s.f_frsize) / 1024;
  EXPECT_GT(u.disk, 0);
  EXPECT_LE(std::llabs(u.disk - free), free / 10 + 1024) << "EXECUTE has " << free << " KB free";
  EXPECT_GE(u.keyboardIdle, 0);
  EXPECT_EQ(u.startdFlag, 1);
  // CLASS unset: every class, as one run class of MAX_STARTERS slots.
  ASSERT_EQ(u.classes.count("allclasses"), 1u);
  EXPECT_EQ(u.classes["allclasses"], std::to_string(u.maxStarters) + "/0/0:");
  // Updates keep coming every POLLS_PER_UPDATE polls.
  size_t before = updates().size();
  EXPECT_TRUE(waitUpdate([&](const Update&) { return updates().size() >= before + 2; }, nullptr, 20));
}

TEST_F(StartdMachineTest, ClassesListOnlyTheirLiveSteps) {
  script("fetch\nstatus 4\nwaitsignal\nstatus 13\nexit 0\n");
  ASSERT_EQ(startStartd(std::string(kFastPolls) + "    CLASS = Short(2) long(1)\n"), "");
  ASSERT_TRUE(waitState("Idle"));
  Job* job = makeJob(1, kDispatch);
  ASSERT_EQ(jobStart(job), 0) << "a step of the empty class is not offered";
  Update u;
  ASSERT_TRUE(waitUpdate([](const Update& x) { return x.classes.count("Short") == 1; }, &u));
  EXPECT_EQ(u.classes["Short"], "2/0/0:");
  EXPECT_EQ(u.classes["long"], "1/0/0:");
}

TEST_F(StartdMachineTest, TheMastersOrdersGiveTheStateAndTheSignals) {
  script("fetch\nstatus 4\nwaitsignal\nwaitsignal\nwaitsignal\nwaitsignal\nstatus 13\nexit 0\n");
  ASSERT_EQ(startStartd(kFastPolls), "");
  ASSERT_EQ(jobStart(makeJob(1, kDispatch)), 1);
  ASSERT_EQ(waitReports(vd::kCmdJobStatus, 1), "");
  Update u;
  ASSERT_TRUE(waitState("Running", &u));
  EXPECT_EQ(u.steps, std::vector<std::string>{stepIdOf(1)});
  EXPECT_EQ(u.classes["allclasses"], std::to_string(u.maxStarters) + "/1/0:" + stepIdOf(1));

  EXPECT_EQ(masterOrder(vd::kCmdSuspend), "sent\n");
  EXPECT_EQ(waitRecord("signal 10"), "");
  EXPECT_TRUE(waitState("Suspend"));
  EXPECT_EQ(jobStart(makeJob(2, kDispatch)), 0) << "a suspended machine takes no step";
  EXPECT_EQ(masterOrder(vd::kCmdResumeSchedd), "sent\n");
  EXPECT_EQ(waitRecord("signal 18"), "");
  EXPECT_TRUE(waitState("Running"));

  EXPECT_EQ(masterOrder(vd::kCmdDrainSchedd), "sent\n");
  EXPECT_TRUE(waitState("Drain"));
  EXPECT_EQ(jobStart(makeJob(3, kDispatch)), 0) << "a drained machine takes no step";
  EXPECT_EQ(masterOrder(vd::kCmdResumeSchedd), "sent\n");
  EXPECT_TRUE(waitState("Running"));

  EXPECT_EQ(masterOrder(vd::kCmdDrainClass, "allclasses"), "sent\n");
  EXPECT_TRUE(waitUpdate([](const Update& x) { return x.classes.count("allclasses") && x.classes.at("allclasses").find("/2:") != std::string::npos; }));
  EXPECT_EQ(jobStart(makeJob(4, kDispatch)), 0) << "a drained class takes no step";
  EXPECT_EQ(masterOrder(vd::kCmdResumeClass, "allclasses"), "sent\n");
  EXPECT_TRUE(waitUpdate([](const Update& x) { return x.classes.count("allclasses") && x.classes.at("allclasses").find("/0:") != std::string::npos; }));

  EXPECT_EQ(masterOrder(vd::kCmdFlushSchedd), "sent\n");
  EXPECT_EQ(waitRecord("signal 12"), "");
  EXPECT_TRUE(waitState("Flush"));
  // Each signal went once: a suspension is not repeated at later polls.
  EXPECT_EQ(recordCount("signal 10"), 1);
  EXPECT_EQ(recordCount("signal 18"), 1);
}

TEST_F(StartdMachineTest, OrdersSurviveARestart) {
  ASSERT_EQ(startStartd(kFastPolls), "");
  ASSERT_TRUE(waitState("Idle"));
  EXPECT_EQ(masterOrder(vd::kCmdDrainSchedd), "sent\n");
  ASSERT_TRUE(waitState("Drain"));
  startd_->signal(SIGKILL);
  startd_->waitExit(10);
  ASSERT_EQ(startStartd(), "");
  size_t before = updates().size();
  Update u;
  ASSERT_TRUE(waitUpdate([&](const Update&) { return updates().size() > before; }, &u));
  EXPECT_EQ(updates().back().state, "Drain");
  EXPECT_EQ(masterOrder(vd::kCmdResumeSchedd), "sent\n");
  EXPECT_TRUE(waitState("Idle"));
}

TEST_F(StartdMachineTest, OthersCannotOrderTheMachine) {
  ASSERT_EQ(startStartd(kFastPolls), "");
  ASSERT_TRUE(waitState("Idle"));
  const vd_test::TestUser& user = vd_test::testUser(0);
  for (int code : {vd::kCmdDrainSchedd, vd::kCmdFlushSchedd, vd::kCmdSuspend, vd::kCmdCMNotify}) {
    SCOPED_TRACE(code);
    sendAs(*cluster_, 2, user.uid, user.gid, "tcp", code, "node1");
  }
  // A daemon of another machine is no master of this one.
  sendAs(*cluster_, 1, 0, 0, "tcp", vd::kCmdDrainSchedd, "-");
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", "Filter prevented transaction from executing."), "");
  size_t before = updates().size();
  ASSERT_TRUE(waitUpdate([&](const Update&) { return updates().size() >= before + 2; }));
  EXPECT_EQ(updates().back().state, "Idle");
}

TEST_F(StartdMachineTest, BadOrdersChangeNothing) {
  ASSERT_EQ(startStartd(kFastPolls), "");
  ASSERT_TRUE(waitState("Idle"));
  EXPECT_EQ(masterOrder(vd::kCmdDrainClass, "broken"), "sent\n");
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", "DrainClass from the master: the control record could not be read"),
            "");
  EXPECT_EQ(masterOrder(vd::kCmdCMNotify, "-"), "sent\n");
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", "CM_Notify from the master: no central manager name"), "");
  size_t before = updates().size();
  ASSERT_TRUE(waitUpdate([&](const Update&) { return updates().size() >= before + 2; }));
  EXPECT_EQ(updates().back().classes["allclasses"].find("/2:"), std::string::npos);
}

TEST_F(StartdMachineTest, TheLogSwitchesAreAnswered) {
  ASSERT_EQ(startStartd(kFastPolls), "");
  EXPECT_EQ(masterOrder(vd::kCmdLogsControl, "0"), "answer 1\n");
  EXPECT_EQ(masterOrder(vd::kCmdLogsControl, "1"), "answer 1\n");
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", "Logging is switched on by the master."), "");
  EXPECT_EQ(masterOrder(vd::kCmdSavelogControl, "1"), "answer 1\n");
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", "Saving of logs is switched on by the master."), "");
}

TEST_F(StartdMachineTest, TheKeyboardDatagramResetsKeyboardIdle) {
  ASSERT_EQ(startStartd(kFastPolls), "");
  ASSERT_TRUE(waitUpdate([](const Update& u) { return u.keyboardIdle >= 5; }));
  // Untouched, KeyboardIdle only grows from update to update; a touch shows
  // as an update whose figure is below the one before it, however long the
  // datagram and the next poll take on a loaded machine.
  auto resetSince = [&](size_t from) {
    int last = updates()[from - 1].keyboardIdle;
    return waitUpdate(
        [&](const Update& u) {
          bool reset = u.keyboardIdle < last;
          last = u.keyboardIdle;
          return reset;
        },
        nullptr, 30, from);
  };
  // From an ordinary user: the socket refuses it.
  const vd_test::TestUser& user = vd_test::testUser(0);
  EXPECT_EQ(sendAs(*cluster_, 2, user.uid, user.gid, "dgram", vd::kCmdXEvent, "-"), "closed\n");
  size_t before = updates().size();
  ASSERT_TRUE(waitUpdate([&](const Update&) { return updates().size() >= before + 2; }));
  std::vector<Update> after = updates();
  for (size_t i = std::max<size_t>(before, 1); i < after.size(); ++i)
    EXPECT_GE(after[i].keyboardIdle, after[i - 1].keyboardIdle) << "update " << i << " after a refused datagram";
  size_t touched = updates().size();
  EXPECT_EQ(touchKeyboard(), "sent\n");
  EXPECT_TRUE(resetSince(touched));
}

TEST_F(StartdMachineTest, SuspendAndContinueFollowThePolicy) {
  script("fetch\nstatus 4\nwaitsignal\nwaitsignal\nstatus 13\nexit 0\n");
  ASSERT_EQ(startStartd(std::string(kFastPolls) + "    SUSPEND = KeyboardIdle < 60\n    CONTINUE = KeyboardIdle >= 60\n"),
            "");
  ASSERT_EQ(jobStart(makeJob(1, kDispatch)), 1);
  ASSERT_EQ(waitReports(vd::kCmdJobStatus, 1), "");
  // The keyboard counts as idle from the daemon's start, however slowly the
  // step came to run: the test touches it until the policy suspends.
  ASSERT_EQ(touchKeyboardUntilRecord("signal 10"), "");
  // Suspended once, however many polls find SUSPEND true.
  size_t suspended = updates().size();
  ASSERT_TRUE(waitUpdate([](const Update& u) { return u.keyboardIdle >= 4; }, nullptr, 30, suspended));
  EXPECT_EQ(recordCount("signal 10"), 1);
  EXPECT_EQ(recordCount("signal 18"), 0);
}

TEST_F(StartdMachineTest, ContinueResumesOnlyWhatThePolicySuspended) {
  script("fetch\nstatus 4\nwaitsignal\nwaitsignal\nwaitsignal\nstatus 13\nexit 0\n");
  ASSERT_EQ(startStartd(std::string(kFastPolls) + "    SUSPEND = KeyboardIdle < 6\n"), "");
  ASSERT_EQ(jobStart(makeJob(1, kDispatch)), 1);
  ASSERT_EQ(waitReports(vd::kCmdJobStatus, 1), "");
  // The keyboard counts as idle from the daemon's start; on a loaded machine
  // the step may be running only after SUSPEND turned false, and a poll may
  // come late, so the test touches the keyboard until the policy suspends.
  ASSERT_EQ(touchKeyboardUntilRecord("signal 10"), "");
  EXPECT_EQ(waitRecord("signal 18"), "") << "CONTINUE (T) once SUSPEND turned false";
  // The master's suspension is not the policy's to end.
  EXPECT_EQ(masterOrder(vd::kCmdSuspend), "sent\n");
  ASSERT_EQ(cluster_->waitForLog(2, "STARTD", "suspended by the master"), "");
  ASSERT_TRUE(waitState("Suspend"));
  size_t before = updates().size();
  ASSERT_TRUE(waitUpdate([&](const Update&) { return updates().size() >= before + 2; }));
  EXPECT_EQ(recordCount("signal 18"), 1);
  EXPECT_EQ(recordCount("signal 10"), 2);
}

TEST_F(StartdMachineTest, StartFalseRefusesAJobStart) {
  ASSERT_EQ(startStartd(std::string(kFastPolls) + "    START = F\n"), "");
  Update u;
  ASSERT_TRUE(waitState("Busy", &u));
  EXPECT_EQ(u.start, "F");
  EXPECT_EQ(jobStart(makeJob(1, kDispatch)), 0);
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", "START is false"), "");
}

TEST_F(StartdMachineTest, SigtermTellsTheCentralManagerAndLeavesTheStarters) {
  script("fetch\nstatus 4\nwaitsignal\nexit 0\n");
  ASSERT_EQ(startStartd(kFastPolls), "");
  ASSERT_EQ(jobStart(makeJob(1, kDispatch)), 1);
  ASSERT_EQ(waitReports(vd::kCmdJobStatus, 1), "");
  startd_->signal(SIGTERM);
  int status = startd_->waitExit(60);
  ASSERT_NE(status, -1) << "the daemon still runs 60 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(shutdowns(), 1);
  EXPECT_EQ(recordCount("signal"), 0) << "the starter was told nothing";
}

TEST_F(StartdMachineTest, ANewCentralManagerGetsAnUpdateAtOnce) {
  ASSERT_EQ(startStartd("    POLLING_FREQUENCY = 600\n    POLLS_PER_UPDATE = 2\n"), "");
  ASSERT_TRUE(waitState("Idle"));
  // Updates every 20 minutes from here: only the 67 can bring one within
  // the wait, however slowly this machine runs.
  size_t before = updates().size();
  EXPECT_EQ(masterOrder(vd::kCmdCMNotify, "node1"), "sent\n");
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", "the central manager is now node1"), "");
  EXPECT_TRUE(waitUpdate([&](const Update&) { return updates().size() > before; }, nullptr, 120));
}

// Writes enough to the machine daemon's log, through the master's log
// switch, to make a log of `limit` bytes rotate.
void fillLog(vd_test::TestCluster& cluster, int limit) {
  for (int i = 0; i < limit / 40; ++i) sendAs(cluster, 2, 0, 0, "tcp", vd::kCmdLogsControl, "1");
}

TEST_F(StartdMachineTest, RotatedLogsAreSaved) {
  std::string saved = files_.file("saved");
  ASSERT_EQ(mkdir(saved.c_str(), 0755), 0);
  ASSERT_EQ(startStartd(std::string(kFastPolls) + "    MAX_STARTD_LOG = 3000\n    SAVELOGS = " + saved + "\n"), "");
  fillLog(*cluster_, 3000);
  EXPECT_EQ(waitFor([&] {
              DIR* d = opendir(saved.c_str());
              bool found = false;
              while (dirent* e = d ? readdir(d) : nullptr) found = found || std::string(e->d_name).rfind("StartdLog.old.", 0) == 0;
              if (d) closedir(d);
              return found;
            }),
            "");
}

TEST_F(StartdMachineTest, AFailedSaveTellsTheMaster) {
  vd_test::ScriptedPeer master(cluster_->address(2));
  ASSERT_EQ(master.start(9616), "");
  ASSERT_EQ(startStartd(std::string(kFastPolls) + "    MAX_STARTD_LOG = 3000\n    SAVELOGS = " +
                        files_.file("missing") + "\n"),
            "");
  fillLog(*cluster_, 3000);
  EXPECT_TRUE(master.waitFor([&] { return master.headers(vd::kCmdDisableSavelog) >= 1; }, 30));
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", "saving logs is switched off"), "");
  master.stop();
}

class StartdFailoverTest : public StartdTest {};

TEST_F(StartdFailoverTest, ASilentCentralManagerIsReportedToTheMaster) {
  // node2's master, played here; no central manager answers at node1.
  vd_test::ScriptedPeer master(cluster_->address(2));
  std::mutex mu;
  std::vector<std::string> named;
  master.on(vd::kCmdCMtimeout, [&](vd_test::ScriptedRequest& r) {
    std::string name;
    r.readString(name);
    r.stream.skiprecord();
    std::lock_guard<std::mutex> g(mu);
    named.push_back(name);
  });
  ASSERT_EQ(master.start(9616), "");
  vd_test::ClusterOptions o = cluster_->options();
  o.config_extra += "CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 2\n";
  cluster_->rewrite(o);
  ASSERT_EQ(cluster_->useAs(1), "");
  ASSERT_EQ(startStartd("    POLLING_FREQUENCY = 1\n    POLLS_PER_UPDATE = 1\n"), "");
  EXPECT_TRUE(master.waitServed(vd::kCmdCMtimeout, 1, 30));
  {
    std::lock_guard<std::mutex> g(mu);
    ASSERT_FALSE(named.empty());
    EXPECT_EQ(named[0], "node1");
  }
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", "the central manager node1 has not answered for"), "");
  master.stop();
}

}  // namespace
}  // namespace startd_test
