// A job's move at a real home queue daemon, on the wire: node1 runs
// Vandl_schedd in cluster c1, which is no gateway; node2 is c1's central
// manager, node3 c1's outbound queue daemon for c2 and node4 the host of
// the waiting command's listener, each a scripted peer; node5 is c2's
// gateway. Jobs are submitted with vdsubmit as vdtest1; each mail the
// daemon delivers is filed by a capture program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands/tests/command_run.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/ran_job.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "tests/support/vdpeer_process.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/step.h"
#include "vdapi/store/job_queue.h"

namespace {

using vd_test::ClusterOptions;
using vd_test::ClusterProgram;
using vd_test::jsonField;
using vd_test::TestCluster;
using vd_test::VdPeerProcess;

const char kSchedd[] = VD_TEST_BIN_DIR "/Vandl_schedd";
const std::string kVdsubmit = std::string(VD_TEST_BIN_DIR) + "/vdsubmit";
const char kTwoSteps[] = "# @ executable = /bin/true\n# @ queue\n# @ queue\n";
const char kToken[] = "0123456789abcdef0123456789abcdef";
const int kListenerPort = 40177;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class RemoteMoveProcessTest : public vd_test::TestUsersTest {
 protected:
  void SetUp() override {
    TestUsersTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ClusterOptions o = ClusterOptions::of(5);
    o.central_managers = {2};
    o.unlisted = {5};
    o.machine_extra[1] = "    schedd_host = true\n";
    o.machine_extra[3] = "    schedd_host = true\n";
    o.admin_extra =
        "c1: type = cluster\n    local = true\n    inbound_hosts = node3\n    outbound_hosts = node3\n"
        "c2: type = cluster\n    inbound_hosts = node5\n    outbound_hosts = node5\n";
    o.debug = "D_FULLDEBUG D_MUSTER D_SCHEDD";
    o.config_extra = "STREAM_TIMEOUT = 5\nCONNECT_TIMEOUT = 2\nTIMER_SCALE = 10\nSCHEDD_INTERVAL = 600\n";
    cluster_ = std::make_unique<TestCluster>(o);
    ASSERT_TRUE(cluster_->ok()) << cluster_->why();
    mail_ = cluster_->dir() + "/mail";
    std::string script = cluster_->dir() + "/capture-mail";
    vd_test::writeMailCapture(script, mail_);
    o.config_extra += "MAIL = " + script + "\n";
    cluster_->rewrite(o);
    chmod(work_.path().c_str(), 0755);
    work_.write("two.cmd", kTwoSteps);
  }
  void TearDown() override {
    stopSchedd();
    peers_.clear();
    cluster_.reset();
  }
  VdPeerProcess& peer(int i, const std::vector<std::string>& commands) {
    peers_.push_back(std::make_unique<VdPeerProcess>(*cluster_, i, std::vector<std::string>{"--verbose"}));
    EXPECT_TRUE(peers_.back()->ok());
    for (const std::string& c : commands) EXPECT_EQ(peers_.back()->command(c), "") << c;
    return *peers_.back();
  }
  // c1's central manager (the reports, the holds and the arrivals taken),
  // the outbound queue daemon and the command's listener.
  void startPeers() {
    cm_ = &peer(2, {"role cm", "rule 40 read elem,eor answer int:1"});
    // The outbound queue daemon refuses every forward.
    outbound_ = &peer(3, {"listen 9605", "rule 138 read elem,eor answer int:0"});
    listener_ = &peer(4, {"listen " + std::to_string(kListenerPort), "rule 136 read elem,eor answer int:1"});
  }
  // With `stopAt` ("<point>:<file>") as its VANDL_STOP_AT.
  void startSchedd(const std::string& stopAt = "") {
    schedd_ = stopAt.empty() ? cluster_->startDaemon(1, kSchedd)
                             : cluster_->start(1, kSchedd, cluster_->daemonArgs(1), {"VANDL_STOP_AT=" + stopAt});
    ASSERT_NE(schedd_, nullptr);
    ASSERT_EQ(cluster_->waitForLog(1, "SCHEDD", "VANDL_SCHEDD STARTING UP"), "");
    ASSERT_EQ(cluster_->waitForPort(1, 9605), "");
  }
  void stopSchedd() {
    if (!schedd_) return;
    schedd_->signal(SIGTERM);
    schedd_->waitExit(30);
    schedd_ = nullptr;
  }
  std::string log() { return TestCluster::read(cluster_->logFile(1, "SCHEDD")); }
  bool logHas(const std::string& text, int seconds = 20) {
    return vd_test::waitUntil([&] { return has(log(), text); }, seconds);
  }
  std::string mailOf(const std::string& name) { return TestCluster::read(mail_ + "/" + name); }
  // The peers and the daemon, and one job submitted; its id.
  std::string startWithJob() {
    startPeers();
    startSchedd();
    if (HasFatalFailure()) return "";
    int n = submit();
    EXPECT_GT(n, 0);
    return "node1." + std::to_string(n);
  }
  // vdsubmit of the two-step job on node1 as vdtest1; the job's number.
  int submit() {
    vd_test::CommandResult r =
        vd_test::runCommand(*cluster_, 1, kVdsubmit, vd_test::asTestUser(0, {"two.cmd"}, work_.path()));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    size_t at = r.out.find("\"node1.");
    return at == std::string::npos ? -1 : atoi(r.out.c_str() + at + 7);
  }
  // The 143 of the central manager for job node1.`n` to c2, its route
  // record naming node4's listener and `token`; its answer line.
  std::string move(int n, const std::string& token = kToken) {
    std::string record = "ctxi:159:CmdMoveJobId=node1." + std::to_string(n) +
                         ";CmdMoveCluster=c2;Route.OrigClusterName=c1;Route.RemoteClusterName=c2;"
                         "Route.OrigHostName=node4;Route.SocketPort=" +
                         std::to_string(kListenerPort) + (token.empty() ? "" : ";Route.ReturnNonce=" + token);
    return send(*cm_, 143, "expect int " + record);
  }
  // One exchange of `code` from `p` to node1's queue daemon; its line.
  std::string send(VdPeerProcess& p, int code, const std::string& rest) {
    std::string why;
    EXPECT_EQ(p.command("send node1 9605 " + std::to_string(code) + " " + rest), "");
    std::string line = p.waitLine({jsonField("dir", "out"), jsonField("code", code)}, 20, ++sent_[{&p, code}], &why);
    EXPECT_NE(line, "") << why;
    return line;
  }
  // The nth answer the listener took.
  std::string answer(int nth) {
    std::string why;
    std::string line = listener_->waitLine({jsonField("dir", "in"), jsonField("code", 136)}, 30, nth, &why);
    EXPECT_NE(line, "") << why;
    return line;
  }
  // The hold requests (40) the central manager took so far (the scripted
  // peer reads their records without their fields).
  size_t holds() { return cm_->linesWith({jsonField("dir", "in"), jsonField("code", 40)}).size(); }
  // With the daemon stopped: job `n` as a move forwarded to node3 under
  // `token` would leave it (every step marked, its record rewritten, the
  // phase "forwarded"), rewritten in the queue file.
  void storeForwarded(int n, const std::string& token) {
    Job* (*saved)() = Job::_allocFcn;
    Job::_allocFcn = LmJob::createLmJob;
    static int wanted;
    static LmJob* found;
    wanted = n;
    found = nullptr;
    {
      JobQueue q((cluster_->spoolDir(1) + "/job_queue").c_str(), O_RDWR, 0600);
      q.scan([](Job* j) {
        if (j->number() == wanted && !found) {
          found = dynamic_cast<LmJob*>(j);
        } else {
          delete j;
        }
        return 0;
      });
      ASSERT_NE(found, nullptr);
      UiLink<JobStep>* c = nullptr;
      for (JobStep* s = found->firstStep(c); s; s = found->nextStep(c)) {
        s->stepVars().setSavedFlags(static_cast<int>(s->flags()));
        s->setFlags(s->flags() | MOVE_JOB_HOLD);
      }
      auto* info = new ClusterInfo();
      info->submittingCluster() = "c1";
      info->submittingUser() = "vdtest1";
      info->requestedCluster() = "c2";
      info->requestedClusters().insert("c2");
      info->schedulingCluster() = "c2";
      info->sendingCluster() = "c1";
      info->cmdCluster() = "c1";
      info->cmdHost() = "node4";
      info->setCmdPort(kListenerPort);
      info->cmdNonce() = token.c_str();
      info->setMoving(1);
      info->moveHome() = "node1";
      found->setClusterInfo(info);
      found->setSubmittingCredential(found->credential());
      found->setMovePhase(MOVE_FORWARDED);
      ASSERT_EQ(q.update(*found), 0);
      delete found;
    }
    Job::_allocFcn = saved;
  }

  std::unique_ptr<TestCluster> cluster_;
  vd_test::TempDir work_;
  ClusterProgram* schedd_ = nullptr;
  std::vector<std::unique_ptr<VdPeerProcess>> peers_;
  std::map<std::pair<VdPeerProcess*, int>, int> sent_;
  VdPeerProcess* cm_ = nullptr;
  VdPeerProcess* outbound_ = nullptr;
  VdPeerProcess* listener_ = nullptr;
  std::string mail_;
};

// The central manager always reads -1 first. An unknown job and a move
// whose hand-over fails (no road leaves this daemon yet) each reach the
// command with their status and text and ask for the release; the failed
// move leaves nothing marked, so the job moves again. A request without a
// return token is logged and never answered.
TEST_F(RemoteMoveProcessTest, RefusalsAtTheHomeReachTheCommandAndReleaseTheJob) {
  std::string id = startWithJob();
  if (HasFatalFailure()) return;
  int n = atoi(id.c_str() + 6);

  EXPECT_TRUE(has(move(99), "\"answer\":[-1]"));
  std::string a = answer(1);
  EXPECT_TRUE(has(a, "Vandl_schedd: Cannot move job node1.99 because the job was not found.")) << a;
  EXPECT_TRUE(has(a, "\"VD_ReturnRc\":-33")) << a;
  EXPECT_TRUE(vd_test::waitUntil([&] { return holds() == 1; }));

  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_TRUE(has(move(n), "\"answer\":[-1]"));
    // The forward's information first, then its failure.
    EXPECT_TRUE(has(answer(2 * attempt), "Job " + id + " assigned to local outbound Schedd node3."));
    a = answer(2 * attempt + 1);
    EXPECT_TRUE(has(a, "vdmovejob: 3861-374 Error occured processing remote job " + id + ".")) << a;
    EXPECT_TRUE(has(a, "\"VD_ReturnRc\":-1,")) << a;
    EXPECT_TRUE(vd_test::waitUntil([&] { return holds() == static_cast<size_t>(1 + attempt); }));
    EXPECT_TRUE(logHas("Remove job failed for job " + id + ". The job will be released from hold."));
  }
  EXPECT_FALSE(has(log(), "3861-388")) << "the failed move left a mark";

  std::string line = move(n, "");
  EXPECT_TRUE(has(line, "\"answer\":[]") || has(line, "closed")) << line;
  EXPECT_TRUE(logHas("MoveJob: Cannot receive command parameters."));
  EXPECT_EQ(listener_->linesWith({jsonField("dir", "in"), jsonField("code", 136)}).size(), 5u);
}

// The 144 receiver at a home whose moves went to the outbound queue
// daemon: a marked step is never started; an order that does not read is
// answered -1, one for an unknown job or another move 1 and nothing
// changes; the taking over mails the owner once and cancels both steps by
// "vandl", the told failure releases the job without a mail, and each
// order again gets 1 and changes nothing.
TEST_F(RemoteMoveProcessTest, TheMovesOutcomeEndsItOnceAtTheHome) {
  startPeers();
  startSchedd();
  if (HasFatalFailure()) return;
  int taken = submit(), failed = submit();
  ASSERT_GT(taken, 0);
  ASSERT_GT(failed, 0);
  std::string takenId = "node1." + std::to_string(taken), failedId = "node1." + std::to_string(failed);
  stopSchedd();
  storeForwarded(taken, kToken);
  storeForwarded(failed, kToken);
  if (HasFatalFailure()) return;
  startSchedd();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(logHas("Job " + takenId + " moves through an outbound queue daemon; its answer is awaited."));

  // The resynchronisation carries the moving job, its steps marked: the
  // central manager's hold comes back with it.
  std::string jobs = send(*cm_, 25, "");
  EXPECT_TRUE(has(jobs, "\"steps\":[[\"" + takenId + ".0\",0,2],[\"" + takenId + ".1\",0,2]]")) << jobs;

  // A JobStart for a marked step: refused, the central manager reset.
  std::string start = send(*cm_, 3, "expect int dispatch:" + work_.path() + "/two.cmd;host=node1;number=" +
                                        std::to_string(taken) + ";on=node3:0");
  EXPECT_TRUE(has(start, "\"answer\":[-1]")) << start;
  EXPECT_TRUE(logHas("which is being moved to another cluster"));
  // The reset's resynchronisation, as the central manager ends it.
  send(*cm_, 118, "");

  const struct {
    const char* what;
    std::string items;
    int answer;
    const char* logged;
  } kOrders[] = {
      {"no result", "str:" + takenId, -1, "Error receiving return code."},
      {"an unknown job", "str:node1.999 int:0 str:" + std::string(kToken), 1, "Job node1.999 not found."},
      {"another move's token", "str:" + takenId + " int:0 str:ffffffffffffffffffffffffffffffff", 1,
       "is not moving under this order's token"},
  };
  for (const auto& o : kOrders) {
    SCOPED_TRACE(o.what);
    std::string line = send(*outbound_, 144, "expect int " + o.items);
    EXPECT_TRUE(has(line, "\"answer\":[" + std::to_string(o.answer) + "]")) << line;
    EXPECT_TRUE(logHas(o.logged));
  }
  EXPECT_EQ(mailOf("vdtest1"), "");

  for (int again = 0; again < 2; ++again) {
    SCOPED_TRACE(again);
    std::string line = send(*outbound_, 144, "expect int str:" + takenId + " int:0 str:" + kToken);
    EXPECT_TRUE(has(line, "\"answer\":[1]")) << line;
  }
  ASSERT_TRUE(vd_test::waitUntil([&] { return has(mailOf("vdtest1"), "Your job has been moved to cluster c2."); }));
  std::string mail = mailOf("vdtest1");
  EXPECT_TRUE(has(mail, "\nVandrel Job step: " + takenId + "\nYour job has been moved to cluster c2.\n"
                        "The job will be cancelled on cluster c1.\n"))
      << mail;
  EXPECT_TRUE(logHas("Job " + takenId + " moved to c2. The job will be cancelled on this cluster."));
  EXPECT_TRUE(logHas("REMOVE_STEP: Step " + takenId + ".0 starting remove."));
  EXPECT_TRUE(logHas("REMOVE_STEP: Step " + takenId + ".1 starting remove."));

  for (int again = 0; again < 2; ++again) {
    SCOPED_TRACE(again);
    std::string line = send(*outbound_, 144, "expect int str:" + failedId + " int:-1 str:" + kToken);
    EXPECT_TRUE(has(line, "\"answer\":[1]")) << line;
  }
  EXPECT_TRUE(vd_test::waitUntil([&] { return holds() == 1; }));
  EXPECT_TRUE(logHas("Remove job failed for job " + failedId + "."));
  // One mail in all: the failure sends none, the second order nothing.
  std::string all = mailOf("vdtest1");
  size_t first = all.find("Your job has been moved");
  EXPECT_EQ(all.find("Your job has been moved", first + 1), std::string::npos) << all;
  EXPECT_FALSE(has(all, failedId)) << all;
}

// The duplicate's removal from the central manager: an id that does not
// read gets -1; an unknown job, and a job of this cluster without a
// cluster record, get 1 and a log line, and the job stays.
TEST_F(RemoteMoveProcessTest, ADuplicatesRemovalNamesAJobFromAnotherCluster) {
  std::string id = startWithJob();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(has(send(*cm_, 148, "expect int int:7"), "\"answer\":[-1]"));
  EXPECT_TRUE(logHas("RemoveDuplicateRemoteJobInboundTransaction::do_command: Error receiving job id."));
  EXPECT_TRUE(has(send(*cm_, 148, "expect int str:node1.999"), "\"answer\":[1]"));
  EXPECT_TRUE(logHas("RemoveDuplicateRemoteJobInboundTransaction::do_command: Job node1.999 not found."));
  EXPECT_TRUE(has(send(*cm_, 148, "expect int str:" + id), "\"answer\":[1]"));
  EXPECT_TRUE(logHas("Job " + id + " has no cluster record; it is no duplicate and stays."));
  EXPECT_FALSE(has(log(), "REMOVE_STEP: Step " + id));
  EXPECT_EQ(mailOf("vdtest1"), "");
}

// Killed with signal 9 once the taking over is stored, before the 144's
// answer: after the restart the ending completes once, with one mail, and
// the order sent again gets 1 and changes nothing.
TEST_F(RemoteMoveProcessTest, AHomeKilledBeforeItsAnswerEndsTheMoveOnce) {
  std::string id = startWithJob();
  if (HasFatalFailure()) return;
  stopSchedd();
  storeForwarded(atoi(id.c_str() + 6), kToken);
  if (HasFatalFailure()) return;
  startSchedd("move.ending-stored:" + cluster_->dir() + "/stopped");
  if (HasFatalFailure()) return;
  ASSERT_EQ(outbound_->command("send node1 9605 144 expect int timeout 2 str:" + id + " int:0 str:" + kToken), "");
  ++sent_[{outbound_, 144}];  // never answered
  ASSERT_TRUE(schedd_->waitStopped(60)) << log();
  EXPECT_TRUE(has(log(), "Stopping at move.ending-stored."));
  schedd_->signal(SIGKILL);
  schedd_->waitExit(30);
  schedd_ = nullptr;
  startSchedd();
  if (HasFatalFailure()) return;
  std::string line = send(*outbound_, 144, "expect int str:" + id + " int:0 str:" + kToken);
  EXPECT_TRUE(has(line, "\"answer\":[1]")) << line;
  ASSERT_TRUE(vd_test::waitUntil([&] { return has(mailOf("vdtest1"), "Your job has been moved to cluster c2."); }));
  EXPECT_TRUE(logHas("REMOVE_STEP: Step " + id + ".1 starting remove."));
  std::string mail = mailOf("vdtest1");
  size_t first = mail.find("Your job has been moved");
  EXPECT_EQ(mail.find("Your job has been moved", first + 1), std::string::npos) << mail;
}

// Killed with signal 9 at the move's first two points: before anything is
// written, and with every step marked before the hand-over. After the
// restart the job is unmarked either way (the marked one takes the road
// again, which fails today, and its failure ending asks for the release).
TEST_F(RemoteMoveProcessTest, AHomeKilledDuringTheMarkLeavesTheJobWhole) {
  for (const char* point : {"move.read", "move.marked"}) {
    SCOPED_TRACE(point);
    std::string id = peers_.empty() ? startWithJob() : "node1." + std::to_string(submit());
    if (HasFatalFailure()) return;
    stopSchedd();
    startSchedd(std::string(point) + ":" + cluster_->dir() + "/" + point);
    if (HasFatalFailure()) return;
    size_t before = holds();
    ASSERT_EQ(cm_->command("send node1 9605 143 expect int timeout 2 ctxi:159:CmdMoveJobId=" + id +
                           ";CmdMoveCluster=c2;Route.OrigClusterName=c1;Route.RemoteClusterName=c2;"
                           "Route.OrigHostName=node4;Route.SocketPort=" + std::to_string(kListenerPort) +
                           ";Route.ReturnNonce=" + kToken),
              "");
    ++sent_[{cm_, 143}];
    ASSERT_TRUE(schedd_->waitStopped(60)) << log();
    schedd_->signal(SIGKILL);
    schedd_->waitExit(30);
    schedd_ = nullptr;
    startSchedd();
    if (HasFatalFailure()) return;
    if (std::string(point) == "move.marked") {
      EXPECT_TRUE(logHas("Job " + id + " was marked to move to cluster c2; it goes on its road again."));
      EXPECT_TRUE(logHas("Remove job failed for job " + id + "."));
      EXPECT_TRUE(vd_test::waitUntil([&] { return holds() > before; }));
    }
    std::string jobs = send(*cm_, 25, "");
    EXPECT_TRUE(has(jobs, "\"steps\":[[\"" + id + ".0\",0,0],[\"" + id + ".1\",0,0]]")) << jobs;
    send(*cm_, 118, "");
  }
}

}  // namespace
