// The machine daemon as a real process: step start, the starter's command
// line, statuses in order with the dispatch time and start time, repeats
// of a JobStart, and the refusals of bad input and of the wrong senders.
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "startd/tests/startd_fixture.h"
#include "tests/support/bounded_wait.h"
#include "vdapi/model/job.h"
#include "vdapi/net/command_codes.h"

namespace startd_test {
namespace {

constexpr int kDispatch = 1700000100;

// The reports of a step whose starter reported 2, 4 and 11 and ended:
// each status with the JobStart's dispatch time, from 4 on with one start
// time, then one 60.
void expectRunReports(const std::vector<Report>& all, const std::string& step) {
  ASSERT_EQ(all.size(), 4u);
  const int states[] = {2, 4, 11};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].command, vd::kCmdJobStatus);
    EXPECT_EQ(all[i].stepId, step);
    EXPECT_EQ(all[i].state, states[i]);
    EXPECT_EQ(all[i].dispatchTime, kDispatch);
    if (i > 0) {
      EXPECT_GT(all[i].startTime, 0);
    }
  }
  EXPECT_EQ(all[1].startTime, all[2].startTime);
  EXPECT_EQ(all[3].command, vd::kCmdAcctUpdate);
}

TEST_F(StartdTest, AStepRunsAndItsStatusesArriveInOrder) {
  script("fetch\nstatus 2\nstatus 4\nstatus 11\nexit 0\n");
  ASSERT_EQ(startStartd(), "");
  ASSERT_EQ(jobStart(makeJob(1, kDispatch)), 1);
  ASSERT_EQ(waitReports(vd::kCmdAcctUpdate, 1), "");
  std::string comm = cluster_->commDir(2);
  EXPECT_NE(record().find("argv -p 122 -c " + comm + " -s node1.1.0\n"), std::string::npos) << record();
  EXPECT_NE(record().find("job node1.1.0 tasks 1"), std::string::npos) << record();
  expectRunReports(reports(), "node1.1.0");
  // The starter's sockets are gone once it ended.
  std::string pid = record().substr(record().find("pid ") + 4);
  pid = pid.substr(0, pid.find('\n'));
  std::string socket = comm + "/." + pid + "_startd_sun";
  EXPECT_EQ(waitFor([&] { return access(socket.c_str(), F_OK) != 0; }), "") << socket << " is still there";
}

// vdpeer in the starter role as STARTER: it fetches its step over 88,
// reports it from that job over 63, and the queue daemon gets each status
// with the dispatch time, then the 60 once it ends.
TEST_F(StartdTest, VdpeerAsTheStarterReportsTheStepItFetched) {
  std::ofstream(files_.file("peer.script")) << "role starter\nfetch\nstatus 2\nstatus 4\nstatus 11\nquit\n";
  std::ofstream(files_.file("starter.sh")) << "#!/bin/sh\nexec " << VD_TEST_VDPEER << " --script "
                                           << files_.file("peer.script") << " --json " << files_.file("peer.json")
                                           << " --record " << files_.file("record") << " \"$@\"\n";
  ASSERT_EQ(startStartd(), "");
  ASSERT_EQ(jobStart(makeJob(5, kDispatch)), 1);
  ASSERT_EQ(waitReports(vd::kCmdAcctUpdate, 1), "");
  EXPECT_NE(record().find("argv -p 122 -c " + cluster_->commDir(2) + " -s node1.5.0\n"), std::string::npos)
      << record();
  expectRunReports(reports(), "node1.5.0");
  // The peer's own lines: the job it was handed, and each report
  // answered 1.
  std::string json = vd_test::TestCluster::read(files_.file("peer.json"));
  EXPECT_NE(json.find("\"code\":88,\"name\":\"SendJobStep\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"job\":\"node1.5\",\"steps\":[[\"node1.5.0\""), std::string::npos) << json;
  int reported = 0;
  std::istringstream lines(json);
  for (std::string line; std::getline(lines, line);)
    if (line.find("\"code\":63,") != std::string::npos && line.find("\"answer\":[1,\"eor\"]") != std::string::npos)
      ++reported;
  EXPECT_EQ(reported, 3) << json;
}

TEST_F(StartdTest, ARepeatedJobStartStartsNothing) {
  script("fetch\nstatus 2\nwaitsignal\nexit 0\n");
  ASSERT_EQ(startStartd(), "");
  ASSERT_EQ(jobStart(makeJob(2, kDispatch)), 1);
  ASSERT_EQ(waitReports(vd::kCmdJobStatus, 1), "");
  EXPECT_EQ(jobStart(makeJob(2, kDispatch)), 1);
  EXPECT_EQ(jobStart(makeJob(2, kDispatch + 1)), -1);
  EXPECT_EQ(recordCount("argv"), 1);
  EXPECT_EQ(order(vd::kCmdStartdRemove, stepIdOf(2)), 1);
  ASSERT_EQ(waitRecord("signal 2"), "");
}

TEST_F(StartdTest, AFinishedDispatchIsNeverRunAgain) {
  script("fetch\nstatus 11\nexit 0\n");
  ASSERT_EQ(startStartd(), "");
  ASSERT_EQ(jobStart(makeJob(3, kDispatch)), 1);
  ASSERT_EQ(waitReports(vd::kCmdAcctUpdate, 1), "");
  EXPECT_EQ(jobStart(makeJob(3, kDispatch)), 1);
  EXPECT_EQ(recordCount("argv"), 1);
  // Another dispatch of the ended step replaces its row.
  EXPECT_EQ(jobStart(makeJob(3, kDispatch + 5)), 1);
  ASSERT_EQ(waitReports(vd::kCmdAcctUpdate, 2), "");
  EXPECT_EQ(recordCount("argv"), 2);
}

TEST_F(StartdTest, JobStartsThatCannotStartAnswerZero) {
  struct Case {
    const char* name;
    int job;
    int steps;
    const char* machine;
  } const kCases[] = {
      {"no Status for this machine", 10, 1, "node1"},
      {"a job of two steps", 11, 2, "node2"},
      {"a job without steps", 12, 0, "node2"},
  };
  ASSERT_EQ(startStartd("    CLASS = short(1)\n"), "");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jobStart(makeJob(c.job, kDispatch, c.steps, c.machine)), 0);
  }
  // The class of the empty name is not offered when CLASS is set.
  EXPECT_EQ(jobStart(makeJob(13, kDispatch)), 0);
  EXPECT_EQ(recordCount("argv"), 0);
}

TEST_F(StartdTest, ADrainedMachineAndAFullMachineAnswerZero) {
  script("fetch\nstatus 2\nwaitsignal\nexit 0\n");
  ASSERT_EQ(startStartd("    MAX_STARTERS = 1\n", {"-d"}), "");
  EXPECT_EQ(jobStart(makeJob(20, kDispatch)), 0);
  EXPECT_EQ(recordCount("argv"), 0);
}

TEST_F(StartdTest, MaxStartersIsALimit) {
  script("fetch\nstatus 2\nwaitsignal\nexit 0\n");
  ASSERT_EQ(startStartd("    MAX_STARTERS = 1\n"), "");
  EXPECT_EQ(jobStart(makeJob(21, kDispatch)), 1);
  ASSERT_EQ(waitReports(vd::kCmdJobStatus, 1), "");
  EXPECT_EQ(jobStart(makeJob(22, kDispatch)), 0);
  EXPECT_EQ(order(vd::kCmdStartdRemove, stepIdOf(21)), 1);
  ASSERT_EQ(waitRecord("signal 2"), "");
}

TEST_F(StartdTest, SighupRereadsTheConfigurationAndKeepsTheRunningSteps) {
  script("fetch\nstatus 2\nwaitsignal\nstatus 13\nexit 0\n");
  ASSERT_EQ(startStartd("    MAX_STARTERS = 1\n"), "");
  EXPECT_EQ(jobStart(makeJob(24, kDispatch)), 1);
  ASSERT_EQ(waitReports(vd::kCmdJobStatus, 1), "");
  EXPECT_EQ(jobStart(makeJob(25, kDispatch)), 0);
  // A second slot, read at SIGHUP: the next JobStart is taken, the first
  // step's starter runs on.
  vd_test::ClusterOptions o = cluster_->options();
  o.machine_extra[2] = "    MAX_STARTERS = 2\n";
  cluster_->rewrite(o);
  ASSERT_EQ(cluster_->useAs(1), "");
  startd_->signal(SIGHUP);
  EXPECT_EQ(waitFor([&] { return jobStart(makeJob(25, kDispatch)) == 1; }), "");
  ASSERT_EQ(waitReports(vd::kCmdJobStatus, 2), "");
  EXPECT_EQ(recordCount("argv"), 2);
  EXPECT_EQ(recordCount("signal"), 0);
  EXPECT_TRUE(startd_->running());
  for (int n : {24, 25}) EXPECT_EQ(order(vd::kCmdStartdRemove, stepIdOf(n)), 1);
  EXPECT_EQ(waitReports(vd::kCmdAcctUpdate, 2), "");
}

TEST_F(StartdTest, ANonExecutableStarterAnswersZero) {
  ASSERT_EQ(chmod(files_.file("starter.sh").c_str(), 0644), 0);
  ASSERT_EQ(startStartd(), "");
  EXPECT_EQ(jobStart(makeJob(23, kDispatch)), 0);
}

TEST_F(StartdTest, AStarterExitingSevenYieldsARejectWithTheMessage) {
  script("exit 7\n");
  ASSERT_EQ(startStartd(), "");
  ASSERT_EQ(jobStart(makeJob(30, kDispatch)), 1);
  ASSERT_EQ(waitReports(vd::kCmdAcctUpdate, 1), "");
  std::vector<Report> s = reports(vd::kCmdJobStatus);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].state, 12);
  EXPECT_EQ(s[0].message, "Vandl_starter on node2 exited with status 7 before the job step started.\n");
}

TEST_F(StartdTest, AKilledStarterLeavesNoLeftoversAndOneRecoveryStarter) {
  script("first:fetch\nfirst:status 4\nfirst:grandchild\nfirst:die\nrecovery:fetch\nrecovery:status 15\n"
         "recovery:exit 0\n");
  ASSERT_EQ(startStartd(), "");
  ASSERT_EQ(jobStart(makeJob(31, kDispatch)), 1);
  ASSERT_EQ(waitReports(vd::kCmdAcctUpdate, 1), "");
  std::string rec = record();
  size_t at = rec.find("grandchild ");
  ASSERT_NE(at, std::string::npos) << rec;
  pid_t grandchild = atoi(rec.c_str() + at + 11);
  // Killed before the recovery starter ran; until its new parent reaps it the
  // grandchild may still show as a zombie.
  auto gone = [grandchild] {
    if (kill(grandchild, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    return state == "Z";
  };
  EXPECT_TRUE(vd_test::waitUntil(gone, 20)) << "grandchild " << grandchild << " to be gone";
  EXPECT_EQ(recordCount("argv"), 2);
  EXPECT_NE(rec.find("argv -p 122 -c " + cluster_->commDir(2) + " -r -s node1.31.0\n"), std::string::npos) << rec;
  std::vector<Report> s = reports(vd::kCmdJobStatus);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].state, 4);
  EXPECT_EQ(s[1].state, 15);
}

TEST_F(StartdTest, TheFinalStatusFileEndsAStepWhoseReportWasLost) {
  script("fetch\nstatus 4\nfinalfile 11\nexit 0\n");
  ASSERT_EQ(startStartd(), "");
  ASSERT_EQ(jobStart(makeJob(32, kDispatch)), 1);
  ASSERT_EQ(waitReports(vd::kCmdAcctUpdate, 1), "");
  std::vector<Report> s = reports(vd::kCmdJobStatus);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].state, 11);
  EXPECT_EQ(recordCount("argv"), 1);
}

TEST_F(StartdTest, AStaleRunningStatusKillsTheStarter) {
  status_answer_ = -1;
  script("fetch\nstatus 4\nwaitsignal\nexit 0\n");
  ASSERT_EQ(startStartd(), "");
  ASSERT_EQ(jobStart(makeJob(33, kDispatch)), 1);
  ASSERT_EQ(waitRecord("signal 3"), "");
}

TEST_F(StartdTest, SigtermEndsTheDaemonAndLeavesTheStarters) {
  script("fetch\nstatus 4\nwaitsignal\nexit 0\n");
  ASSERT_EQ(startStartd(), "");
  ASSERT_EQ(jobStart(makeJob(34, kDispatch)), 1);
  ASSERT_EQ(waitReports(vd::kCmdJobStatus, 1), "");
  EXPECT_EQ(startd_->stop(60), 0);
  startd_ = nullptr;
  std::string rec = record();
  pid_t starter = atoi(rec.c_str() + rec.find("pid ") + 4);
  EXPECT_EQ(kill(starter, 0), 0);
  kill(starter, SIGTERM);
}

TEST_F(StartdTest, AStatusAnsweredBeforeAKillStaysInTheOutbox) {
  schedd_->stop();  // the queue daemon is away: statuses wait in the outbox
  script("fetch\nstatus 4\nwaitsignal\nexit 0\n");
  ASSERT_EQ(startStartd(), "");
  ASSERT_EQ(jobStart(makeJob(35, kDispatch)), 1);
  ASSERT_EQ(waitRecord("answer 63 1"), "");
  startd_->signal(SIGKILL);
  startd_->waitExit(10);
  startd_ = nullptr;
  std::string db = cluster_->spoolDir(2) + "/startd_state.db";
  std::string out = vd_test::TestCluster::read(db) + vd_test::TestCluster::read(db + "-wal");
  EXPECT_NE(out.find("node1.35.0"), std::string::npos);
  // A restarted daemon sends what it holds once the queue daemon is back.
  ASSERT_EQ(schedd_->start(9606), "");
  ASSERT_EQ(startStartd(), "");
  ASSERT_EQ(waitReports(vd::kCmdJobStatus, 1), "");
  EXPECT_EQ(reports(vd::kCmdJobStatus)[0].state, 4);
  std::string rec = record();
  kill(atoi(rec.c_str() + rec.find("pid ") + 4), SIGTERM);
}

TEST_F(StartdTest, AJobStartFromAnotherQueueDaemonIsRefused) {
  ASSERT_EQ(startStartd(), "");
  Job* job = makeJob(40, kDispatch);
  job->setScheddHost("node2");
  EXPECT_EQ(jobStart(job), -99);
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", "Filter prevented transaction from executing."), "");
}

// Reports wait out an outage of the queue daemon and then all arrive, in
// order, the 60 last.
TEST_F(StartdTest, ReportsOutliveAnOutageOfTheQueueDaemon) {
  schedd_->stop();
  script("fetch\nstatus 2\nstatus 4\nstatus 11\nexit 0\n");
  ASSERT_EQ(startStartd(), "");
  ASSERT_EQ(jobStart(makeJob(60, kDispatch)), 1);
  ASSERT_EQ(waitRecord("answer 63 1\nanswer 63 1\nanswer 63 1"), "");
  sleep(3);
  ASSERT_EQ(schedd_->start(9606), "");
  ASSERT_EQ(waitReports(vd::kCmdAcctUpdate, 1, 120), "");
  std::vector<Report> all = reports();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].state, 2);
  EXPECT_EQ(all[1].state, 4);
  EXPECT_EQ(all[2].state, 11);
  EXPECT_EQ(all[3].command, vd::kCmdAcctUpdate);
}

// A minute without the queue daemon, in scaled time (TIMER_SCALE 20: three
// seconds, in which the daemon retries as often as in a real minute):
// every status and the accounting arrive afterwards, in order.
TEST_F(StartdTest, ReportsOutliveAMinuteLongOutageInScaledTime) {
  schedd_->stop();
  script("fetch\nstatus 2\nstatus 4\nstatus 11\nexit 0\n");
  ASSERT_EQ(startStartd("    TIMER_SCALE = 20\n"), "");
  ASSERT_EQ(jobStart(makeJob(61, kDispatch)), 1);
  ASSERT_EQ(waitRecord("answer 63 1\nanswer 63 1\nanswer 63 1"), "");
  sleep(3);  // the outage itself: 60 s scaled
  ASSERT_EQ(schedd_->start(9606), "");
  ASSERT_EQ(waitReports(vd::kCmdAcctUpdate, 1, 120), "");
  std::vector<Report> all = reports();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].state, 2);
  EXPECT_EQ(all[1].state, 4);
  EXPECT_EQ(all[2].state, 11);
  EXPECT_EQ(all[3].command, vd::kCmdAcctUpdate);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(all[i].dispatchTime, kDispatch);
}

// A -1 to a terminal status drops it: it is not sent again.
TEST_F(StartdTest, ARefusedFinalStatusIsDropped) {
  status_answer_ = -1;
  script("fetch\nstatus 11\nexit 0\n");
  ASSERT_EQ(startStartd(), "");
  ASSERT_EQ(jobStart(makeJob(61, kDispatch)), 1);
  ASSERT_EQ(waitReports(vd::kCmdAcctUpdate, 1), "");
  EXPECT_EQ(reports(vd::kCmdJobStatus).size(), 1u);
}

// A prestarted starter announces itself and gets the next step by 128.
TEST_F(StartdTest, APrestartedStarterTakesTheNextStep) {
  script("available\nwaitorder 128\nstatus 4\nstatus 11\nexit 0\n");
  ASSERT_EQ(startStartd("    PRESTARTED_STARTERS = 1\n"), "");
  ASSERT_EQ(waitRecord("available"), "");
  std::string rec = record();
  EXPECT_NE(rec.find("argv -p 122 -c " + cluster_->commDir(2) + "\n"), std::string::npos) << rec;
  ASSERT_EQ(jobStart(makeJob(70, kDispatch)), 1);
  ASSERT_EQ(waitRecord("order 128 node1.70.0"), "");
  ASSERT_EQ(waitReports(vd::kCmdAcctUpdate, 1), "");
  std::vector<Report> s = reports(vd::kCmdJobStatus);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].state, 11);
  // The step went to the prestarted starter; the pool is filled again.
  EXPECT_EQ(recordCount("argv -p 122 -c " + cluster_->commDir(2) + " -s"), 0);
  ASSERT_EQ(waitFor([&] { return recordCount("available") >= 2; }), "");
}

// Start-up refusals end the daemon with 1 and a line that says why.
TEST_F(StartdTest, StartUpRefusals) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* logged;
  } const kCases[] = {
      {"another COMM on the command line", {"-f", "-c", "/nonexistent"}, "the command line names COMM /nonexistent"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    vd_test::ClusterProgram* p = cluster_->start(2, VD_TEST_BIN_DIR "/Vandl_startd", c.args);
    ASSERT_NE(p, nullptr);
    int status = p->waitExit(20);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(cluster_->waitForLog(2, "STARTD", c.logged), "");
  }
  // EXECUTE without the sticky bit for all.
  ASSERT_EQ(chmod(cluster_->executeDir(2).c_str(), 0755), 0);
  vd_test::ClusterProgram* p = cluster_->startDaemon(2, VD_TEST_BIN_DIR "/Vandl_startd");
  ASSERT_NE(p, nullptr);
  int status = p->waitExit(20);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", "must be writable by all users and sticky"), "");
}

// The real starter takes its step over 88 and reports it; until job
// managers exist it rejects every step, and exits 0 after that report.
TEST_F(StartdTest, TheRealStarterTakesTheStepAndReportsIt) {
  ASSERT_EQ(startStartd("    STARTER = " VD_TEST_BIN_DIR "/Vandl_starter\n"), "");
  ASSERT_EQ(jobStart(makeJob(50, kDispatch)), 1);
  ASSERT_EQ(waitReports(vd::kCmdAcctUpdate, 1), "");
  std::vector<Report> s = reports(vd::kCmdJobStatus);
  ASSERT_FALSE(s.empty());
  EXPECT_TRUE(s.back().state == 12 || s.back().state == 11) << s.back().state;
  EXPECT_EQ(s.back().dispatchTime, kDispatch);
  EXPECT_EQ(recordCount("argv"), 0);
}

}  // namespace
}  // namespace startd_test
