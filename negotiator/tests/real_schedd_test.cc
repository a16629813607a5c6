// The central manager with the real queue daemon: Vandl_negotiator on
// node1, Vandl_schedd on node2 (its stanza says schedd_host), vdsubmit as
// the test user vdtest1 there, and vdpeer as the machine daemon of node3.
// The queue daemon answers the synchronisation, announces the job, takes
// the JobStart, orders the machine daemon and reports the step Pending.
// vdtest1's reservation request reaches the queue daemon, which numbers it
// and asks the central manager; the verdict comes back and the queue
// daemon keeps its copy, which a central manager with a state file of its
// own (an alternate) gets back through SendAllReservations and
// ReservationSync.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>

#include "commands/tests/command_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "tests/support/vdpeer_process.h"

namespace vd_test {
namespace {

const char kNegotiator[] = VD_TEST_BIN_DIR "/Vandl_negotiator";
const char kSchedd[] = VD_TEST_BIN_DIR "/Vandl_schedd";
const std::string kVdsubmit = std::string(VD_TEST_BIN_DIR) + "/vdsubmit";

class RealScheddTest : public TestUsersTest {
 protected:
  void SetUp() override {
    TestUsersTest::SetUp();
    if (IsSkipped()) return;
    ClusterOptions o = ClusterOptions::of(3);
    o.debug = "D_FULLDEBUG D_NEGOTIATE D_RESERVATION";
    o.config_extra =
        "STREAM_TIMEOUT = 5\nCONNECT_TIMEOUT = 5\nNEGOTIATOR_INTERVAL = 0\nCM_STARTUP_SETTLE = 5\n"
        "CLASS = short(1)\nSCHEDD_INTERVAL = 1\n";
    o.machine_extra[2] = "    schedd_host = true\n";
    cluster_ = std::make_unique<TestCluster>(o);
    ASSERT_TRUE(cluster_->ok()) << cluster_->why();
    chmod(work_.path().c_str(), 0755);
  }
  std::string startCm() {
    cm_ = cluster_->startDaemon(1, kNegotiator);
    if (cm_ == nullptr) return "the central manager did not start";
    return cluster_->waitForPort(1, 9614);
  }
  // vdtest1's make request to node2's queue daemon; the answer items.
  std::string make(VdPeerProcess& user, const std::string& start) {
    std::string file = cluster_->dir() + "/make" + std::to_string(++requests_) + ".ctx";
    std::ofstream(file) << "CmdUserName = vdtest1\nCmdUid = " << testUser(0).uid
                        << "\nCmdResMethod = 6\nCmdResHosts = node3\nCmdResDuration = 60\nCmdResStartTime = " << start
                        << "\n";
    chmod(file.c_str(), 0644);
    EXPECT_EQ(user.command("send node2 9605 123 word 0x1200007B expect int,eor,int,str,eor timeout 60 ctx:139:" + file),
              "");
    std::vector<std::string> out = user.linesWith({jsonField("dir", "out"), jsonField("code", 123) + ","});
    if (out.empty()) return "";
    size_t at = out.back().find("\"answer\":");
    return at == std::string::npos ? "" : out.back().substr(at);
  }
  static std::string tomorrow() {
    time_t t = time(nullptr) + 86400;
    struct tm tm;
    localtime_r(&t, &tm);
    char text[32];
    strftime(text, sizeof text, "%m/%d/%Y 12:00", &tm);
    return text;
  }
  // Every reservation, asked by root on node3: the answer's line ("" for
  // none).
  std::string queryReservations() {
    VdPeerProcess asker(*cluster_, 3, {"--verbose"});
    EXPECT_TRUE(asker.ok());
    EXPECT_EQ(asker.command("send node1 9614 168 word 0x130000A8 expect elems,eor expect-word 0x310000A8 query:Flags=1"),
              "");
    std::vector<std::string> out = asker.linesWith({jsonField("dir", "out"), jsonField("code", 168) + ","});
    return out.empty() ? "" : out.back();
  }
  std::string cmLog(const std::string& text, double seconds = 30) {
    return cluster_->waitForLog(1, "NEGOTIATOR", text, seconds);
  }
  CommandResult submit(const std::string& file) {
    const TestUser& u = testUser(0);
    CommandSpec s;
    s.args = {file};
    s.uid = u.uid;
    s.gid = u.gid;
    s.cwd = work_.path();
    s.env = {"TMPDIR=" + work_.path()};
    return runCommand(*cluster_, 2, kVdsubmit, s);
  }

  std::unique_ptr<TestCluster> cluster_;
  TempDir work_;
  ClusterProgram* cm_ = nullptr;
  int requests_ = 0;
};

TEST_F(RealScheddTest, ASubmittedJobIsSynchronisedAnnouncedStartedAndReportedPending) {
  // node3's machine daemon takes a job start; it offers "short" once.
  VdPeerProcess startd(*cluster_, 3, {"--verbose"});
  ASSERT_TRUE(startd.ok());
  for (const char* c : {"role startd", "rule 3 read elem,eor answer int:1", "rule 56 read str,eor answer int:1",
                        "rule 53 read str,eor answer int:1", "rule 17 read str,eor"})
    ASSERT_EQ(startd.command(c), "") << c;

  ClusterProgram* cm = cluster_->startDaemon(1, kNegotiator);
  ASSERT_NE(cm, nullptr);
  ASSERT_EQ(cluster_->waitForPort(1, 9614), "");
  ClusterProgram* schedd = cluster_->startDaemon(2, kSchedd);
  ASSERT_NE(schedd, nullptr);
  ASSERT_EQ(cluster_->waitForLog(2, "SCHEDD", "VANDL_SCHEDD STARTING UP"), "");
  ASSERT_EQ(cluster_->waitForPort(2, 9605), "");
  // The real queue daemon answers SendAllJobs and lifts its block.
  ASSERT_EQ(cmLog("SendAllJobs: node2 holds 0 jobs"), "");

  std::string machine = cluster_->dir() + "/node3.startd";
  // As a machine daemon reports it, with its execute directory's free
  // space (KB), which a step's executables must fit.
  std::ofstream(machine) << "Name = node3\nStartdState = Idle\nCpus = 4\nDisk = 1048576\nmax_starters = 1\n"
                            "run_class = short 1\n";
  ASSERT_EQ(startd.command("send node1 9614 170 word 0x430000AA machine:" + machine), "");

  work_.write("job.cmd", "# @ executable = /bin/true\n# @ class = short\n# @ queue\n", 0644);
  CommandResult r = submit("job.cmd");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_NE(r.out.find("\"node2.1\""), std::string::npos) << r.out;

  ASSERT_EQ(cmLog("JobArrived: job node2.1 with 1 steps"), "");
  ASSERT_EQ(cmLog("Step node2.1.0 is started on node3"), "");
  ASSERT_EQ(cmLog("JobStart: node2 took step node2.1.0"), "");
  std::string why;
  std::string order = startd.waitLine({jsonField("dir", "in"), jsonField("code", 3) + ","}, 30, 1, &why);
  ASSERT_NE(order, "") << why;
  EXPECT_NE(order.find("\"word\":\"0x24000003\""), std::string::npos) << order;
  EXPECT_NE(order.find("node2.1.0"), std::string::npos) << order;
  // The queue daemon's 114 reaches the central manager with the dispatch
  // time it sent: the step is Pending there too.
  ASSERT_EQ(cmLog("step node2.1.0, dispatch"), "");
  EXPECT_NE(cluster_->waitForLog(1, "NEGOTIATOR", "is in doubt", 0.1), "");

  // A second job waits for node3's one slot.
  r = submit("job.cmd");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(cmLog("JobArrived: job node2.2 with 1 steps"), "");
  ASSERT_EQ(cmLog("Step node2.2.0 waits: no free slot of the class"), "");

  // The central manager is killed and restarted while the first step is
  // Pending: it learns the step and its machine from the queue daemon's
  // answer and gives node3 to nobody else.
  cm->signal(SIGKILL);
  ASSERT_NE(cm->waitExit(30), -1);
  std::string log = cluster_->logFile(1, "NEGOTIATOR");
  size_t seen = TestCluster::read(log).size();
  cm = cluster_->startDaemon(1, kNegotiator);
  ASSERT_NE(cm, nullptr);
  ASSERT_EQ(cluster_->waitForPort(1, 9614), "");
  // What the restarted daemon wrote (the whole log if it began anew).
  auto written = [&] {
    std::string all = TestCluster::read(log);
    return all.size() >= seen ? all.substr(seen) : all;
  };
  auto waitWritten = [&](const std::string& text) {
    for (int i = 0; i < 3000 && written().find(text) == std::string::npos; ++i) usleep(10000);
    return written().find(text) != std::string::npos;
  };
  ASSERT_TRUE(waitWritten("SendAllJobs: node2 holds 2 jobs")) << written();
  // Its queue daemon counts as up again with its next 19; the machine
  // daemon's next 170 then triggers a cycle.
  ASSERT_TRUE(waitWritten("SendVdMachine: node2 reported")) << written();
  ASSERT_EQ(startd.command("send node1 9614 170 word 0x430000AA machine:" + machine), "");
  waitWritten("Step node2.2.0 waits");
  std::string after = written();
  EXPECT_NE(after.find("Step node2.2.0 waits: no free slot of the class"), std::string::npos) << after;
  EXPECT_EQ(after.find("Step node2.2.0 is started"), std::string::npos) << after;
  EXPECT_EQ(after.find("Step node2.1.0 is started"), std::string::npos) << after;
}

TEST_F(RealScheddTest, AMakeRequestTravelsThroughTheQueueDaemonAndComesBackToAnAlternate) {
  ASSERT_EQ(startCm(), "");
  ClusterProgram* schedd = cluster_->startDaemon(2, kSchedd);
  ASSERT_NE(schedd, nullptr);
  ASSERT_EQ(cluster_->waitForPort(2, 9605), "");
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "SendAllJobs: node2 holds 0 jobs"), "");
  // The queue daemon answers SendAllReservations with its (empty) list.
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "ReservationSync: node2 sent 0 reservations"), "");

  VdPeerProcess user(*cluster_, 2, {"--user", "vdtest1", "--verbose"});
  ASSERT_TRUE(user.ok());
  std::string made = make(user, tomorrow());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(made, m, std::regex("^\"answer\":\\[0,\"eor\",([0-9]+),\"([^\"]+)\"")))
      << made;
  const std::string id = m[2].str() + "." + m[1].str() + ".r";
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "MakeReservation: " + id + " for vdtest1: 0"), "");
  // The queue daemon stores the central manager's copy.
  ASSERT_EQ(cluster_->waitForLog(2, "SCHEDD", "ChangeReservationCmd: Received Reservation " + id), "");
  // A refusal reaches the user with its code, the number used up.
  std::string refused = make(user, "25:99");
  EXPECT_EQ(refused.rfind("\"answer\":[-1,\"eor\",", 0), 0u) << refused;

  // An alternate: the central manager starts again with a state file of
  // its own (empty) and gets the reservation back from the queue daemon.
  cm_->signal(SIGKILL);
  ASSERT_NE(cm_->waitExit(30), -1);
  ASSERT_EQ(unlink((cluster_->spoolDir(1) + "/negotiator.db").c_str()), 0);
  std::string log = cluster_->logFile(1, "NEGOTIATOR");
  size_t seen = TestCluster::read(log).size();
  ASSERT_EQ(startCm(), "");
  std::string written;
  for (int i = 0; i < 600; ++i) {
    std::string all = TestCluster::read(log);
    written = all.size() >= seen ? all.substr(seen) : all;
    if (written.find("ReservationSync: node2 sent 1 reservations: 1 adopted") != std::string::npos) break;
    usleep(50000);
  }
  EXPECT_NE(written.find("ReservationSync: node2 sent 1 reservations: 1 adopted"), std::string::npos) << written;
  std::string listed = queryReservations();
  EXPECT_NE(listed.find("\"key\":\"" + id + "\""), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"VD_ReservationNodes\":[\"node3\"]"), std::string::npos) << listed;
}

// vd_change_reservation with a job command file, as vdtest1 on node2: the
// library submits the file to the real queue daemon, sends the job's first
// step as the reservation's step and then binds every step of the job.
TEST_F(RealScheddTest, AChangeByAJobCommandFileSubmitsItAndBindsItsSteps) {
  VdPeerProcess startd(*cluster_, 3, {"--verbose"});
  ASSERT_TRUE(startd.ok());
  ASSERT_EQ(startd.command("role startd"), "");
  ASSERT_EQ(startCm(), "");
  ClusterProgram* schedd = cluster_->startDaemon(2, kSchedd);
  ASSERT_NE(schedd, nullptr);
  ASSERT_EQ(cluster_->waitForPort(2, 9605), "");
  ASSERT_EQ(cmLog("ReservationSync: node2 sent 0 reservations"), "");
  // node3 offers "short", so the job's step can run there.
  std::string machine = cluster_->dir() + "/node3.startd";
  // As a machine daemon reports it, with its execute directory's free
  // space (KB), which a step's executables must fit.
  std::ofstream(machine) << "Name = node3\nStartdState = Idle\nCpus = 4\nDisk = 1048576\nmax_starters = 1\n"
                            "run_class = short 1\n";
  ASSERT_EQ(startd.command("send node1 9614 170 word 0x430000AA machine:" + machine), "");

  VdPeerProcess user(*cluster_, 2, {"--user", "vdtest1", "--verbose"});
  ASSERT_TRUE(user.ok());
  std::smatch m;
  std::string made = make(user, tomorrow());
  ASSERT_TRUE(std::regex_search(made, m, std::regex("^\"answer\":\\[0,\"eor\",([0-9]+),\"([^\"]+)\"")))
      << made;
  const std::string number = m[1].str();
  const std::string id = m[2].str() + "." + number + ".r";
  ASSERT_EQ(cmLog("MakeReservation: " + id + " for vdtest1: 0"), "");

  // Not held: the steps ask for "MAKERES" until they are bound, so no
  // cycle dispatches them meanwhile, though node3 could run them.
  work_.write("res.cmd",
              "# @ executable = /bin/true\n# @ class = short\n# @ queue\n"
              "# @ class = short\n# @ queue\n", 0644);
  const TestUser& u = testUser(0);
  CommandSpec c;
  c.args = {"change", "node2." + number + ".r", work_.path() + "/res.cmd"};
  c.uid = u.uid;
  c.gid = u.gid;
  c.cwd = work_.path();
  c.env = {"TMPDIR=" + work_.path()};
  CommandResult r = runCommand(*cluster_, 2, RESERVATION_CLIENT, c);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("rc=0\n"), std::string::npos) << r.out << r.err;
  ASSERT_EQ(cmLog("JobArrived: job node2.1 with 2 steps"), "");
  // Both steps are bound at the central manager, and their queue daemon
  // is told each binding (126).
  for (const char* step : {"node2.1.0", "node2.1.1"}) {
    EXPECT_EQ(cmLog(std::string("Step ") + step + " is bound to \"" + id + "\""), "") << step;
    EXPECT_EQ(cluster_->waitForLog(2, "SCHEDD", std::string("JobBindCmd: Received stepid=") + step), "") << step;
  }
  std::string listed = queryReservations();
  EXPECT_NE(listed.find("\"VD_ReservationNodes\":[\"node3\"]"), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"VD_ReservationSteps\":[\"node2.1.0\",\"node2.1.1\"]"), std::string::npos) << listed;

  EXPECT_NE(cmLog("Step node2.1.0 is started", 1), "") << "a step started before its reservation";

  // A file that cannot be read submits nothing and changes nothing.
  c.args = {"change", id, work_.path() + "/missing.cmd"};
  r = runCommand(*cluster_, 2, RESERVATION_CLIENT, c);
  EXPECT_NE(r.out.find("rc=-13\n"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace vd_test
