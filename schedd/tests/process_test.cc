// The queue daemon as a real process on a test cluster: node1 is the
// central manager (a scripted peer in this process), node2 runs
// Vandl_schedd, node3 and node4 are machine daemons (scripted peers), and
// node2's master is a scripted peer too.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "schedd/schedd_commands.h"
#include "schedd/tests/schedd_test_support.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_cluster.h"
#include "vdapi/config/configuration.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/queue/outbound_connection.h"
#include "vdapi/store/job_queue.h"

namespace {

using vd_test::ClusterOptions;
using vd_test::ClusterProgram;
using vd_test::Misbehaviour;
using vd_test::ScriptedPeer;
using vd_test::ScriptedRequest;
using vd_test::TestCluster;

const char* const kSchedd = VD_TEST_BIN_DIR "/Vandl_schedd";

// A normal exit gives its own code, 0 to 255. A death by signal gives 1000 plus the raw wait
// status, so SIGKILL comes out as 1009 and can never pass for an expected exit code. The -1 of a
// wait that ran out becomes 999 and fails the comparison as well.
int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status; }

// Job `number` of node2 with steps in `states`, each on `machines` with
// machine status `machineState`.
LmJob* job(int number, std::vector<int> states, std::vector<const char*> machines = {},
           int machineState = Status::RUNNING) {
  // The caller owns the returned job; ProcessTest::store() deletes what it is given. All steps
  // share the machine list and the machine status. job(2, {STATE_COMPLETED}, {"node3", "node4"},
  // Status::COMPLETE) makes the single step node2.2.0 with one Status for each of the two
  // machines.
  LmJob* j = new LmJob();
  j->setNumber(number);
  j->setScheddHost("node2");
  for (size_t i = 0; i < states.size(); i++) {
    JobStep* s = new JobStep();
    s->setId(string("node2.") + string(number) + "." + string(static_cast<int>(i)));
    s->setNumber(static_cast<int>(i));
    s->setState(states[i]);
    for (const char* m : machines) {
      Status* st = new Status();
      st->state(machineState);
      s->machineList().addMachine(dynamic_cast<VdMachine*>(Machine::get_machine(m)), st);
    }
    j->stepList().addStep(s);
    s->setJob(j);
  }
  return j;
}

// An exclusive lock on `path` for as long as it lives, waited for at most
// `seconds`. The SIGHUP dump's name is the same for every queue daemon on
// the host, so the suites of other build trees running at the same time
// would meet there.
class HostLock {
 public:
  // The constructor never throws: a failure shows only as a non-empty why(), so the caller must
  // check that before relying on the lock.
  HostLock(const std::string& path, double seconds) {
    // O_CLOEXEC matters because a flock belongs to the open file description: a program started
    // with an inherited copy would keep the lock after this object is gone.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      why_ = "cannot open " + path + ": " + strerror(errno);
      return;
    }
    // Twenty tries a second, 50 ms apart: 300 seconds make 6000 tries.
    for (int i = 0; i < seconds * 20; ++i) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
      usleep(50000);
    }
    why_ = "another test run held " + path + " for " + std::to_string(seconds) + " s";
    ::close(fd_);
    // Keeps the destructor from closing the same descriptor number a second time.
    fd_ = -1;
  }
  ~HostLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would hold the same descriptor, and the first of the two to die would close it and drop
  // the lock for both.
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;
  const std::string& why() const { return why_; }

 private:
  int fd_ = -1;
  std::string why_;
};

// Fixture for one queue daemon on node2 among scripted peers. A test calls makeCluster() first,
// since everything else goes through cluster_. It then fills the queue with store() and starts the
// peers it needs, and only then the daemon, which reads the queue and contacts the peers while
// starting up.
class ProcessTest : public ::testing::Test {

 public:
  void TearDown() override {
    // The peers go first because their handlers use mu_ and strings_. Those are declared after
    // peers_, so plain member destruction would destroy them while the peers still existed.
    peers_.clear();
    // The configuration and the two environment variables belong to the whole process and would
    // otherwise carry over into the next test.
    vd::clearConfig();
    unsetenv("VANDL_CONFIG");
    unsetenv("VANDL_HOSTNAME");
  }

  // May be called again within one test once the old peers and cluster are dropped. A failing
  // ASSERT here leaves only this helper, not the calling test.
  void makeCluster(const std::string& extra = "", const std::string& queueMachineExtra = "") {
    ClusterOptions o = ClusterOptions::of(4);
    o.config_extra = extra;
    if (!queueMachineExtra.empty()) o.machine_extra[2] = queueMachineExtra;
    cluster_ = std::make_unique<TestCluster>(o);
    ASSERT_TRUE(cluster_->ok()) << cluster_->why();
    ASSERT_EQ(cluster_->useAs(2), "");
  }
  // A scripted peer on machine i's address and `port`, which takes every
  // command of `commands` (recording the string body when `readsString`).
  ScriptedPeer* peer(int i, int port, std::vector<int> commands, bool readsString = false) {
    auto p = std::make_unique<ScriptedPeer>(cluster_->address(i));
    for (int c : commands) {
      // Without `readsString` the handler reads and answers nothing, not even for command 55.
      p->on(c, [this, readsString, i](ScriptedRequest& r) {
        if (!readsString) return;
        std::string s;
        if (r.readString(s)) {
          std::lock_guard<std::mutex> g(mu_);
          // Entries have the form machine:command:body, such as "3:17:node2.2.0", so one list can
          // serve several peers and commands.
          strings_.push_back(std::to_string(i) + ":" + std::to_string(r.header.command) + ":" + s);
        }
        // A verification: the dispatch time, then "the step is known here".
        int when = 0;
        // The integer follows the string in the record, so it can be read only after readString()
        // has succeeded.
        if (r.header.command == 55 && r.readInt(when)) r.answerInt(1);
      });
    }
    std::string why = p->start(port);
    EXPECT_EQ(why, "");
    // The fixture keeps ownership. The pointer handed back is good until peers_ is cleared.
    peers_.push_back(std::move(p));
    return peers_.back().get();
  }
  ScriptedPeer* centralManager() { return peer(1, 9614, {19, 22, 24}); }
  ClusterProgram* startSchedd() { return cluster_->startDaemon(2, kSchedd); }
  std::string log() { return TestCluster::read(cluster_->logFile(2, "SCHEDD")); }
  std::string spool() { return cluster_->spoolDir(2); }
  void store(std::vector<LmJob*> jobs) {
    // The queue must be closed again before the daemon starts, because a queue held by another
    // process makes it refuse the start. Leaving this scope does that, so call store() only while
    // no daemon runs.
    JobQueue q((spool() + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600);
    for (LmJob* j : jobs) {
      ASSERT_EQ(q.store(*j, 1), 0);
      delete j;
    }
  }
  std::vector<std::string> strings() {
    // Returns a copy taken under the lock, so a test can search it while handlers go on adding
    // entries.
    std::lock_guard<std::mutex> g(mu_);
    return strings_;
  }

  std::unique_ptr<TestCluster> cluster_;
  std::vector<std::unique_ptr<ScriptedPeer>> peers_;
  std::mutex mu_;
  std::vector<std::string> strings_;
};

TEST_F(ProcessTest, StartsUpRecoversAnnouncesItselfAndEndsOnSigterm) {
  makeCluster();
  ScriptedPeer* cm = centralManager();
  ClusterProgram* d = startSchedd();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(cluster_->waitForLog(2, "SCHEDD", "VANDL_SCHEDD STARTING UP"), "");
  ASSERT_EQ(cluster_->waitForPort(2, 9605), "");
  ASSERT_EQ(cluster_->waitForPort(2, 9606), "");
  ASSERT_TRUE(cm->waitServed(22, 1));
  std::string text = log();
  size_t scanned = text.find("Job Queue scanned");
  size_t banner = text.find("VANDL_SCHEDD STARTING UP");
  ASSERT_NE(scanned, std::string::npos) << text;
  // The stored jobs are scanned before the banner is logged. Tests that wait for the banner
  // therefore know that the scan is over.
  EXPECT_LT(scanned, banner);
  for (const char* f : {"job_queue.dir", "job_queue.pag", "reservation_queue.dir", "reservation_queue.pag"}) {
    struct stat st;
    ASSERT_EQ(stat((spool() + "/" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  d->signal(SIGTERM);
  EXPECT_EQ(exitCode(d->waitExit(30)), 0);
  EXPECT_TRUE(cm->waitServed(24, 1));
  // Counted only after the daemon has exited, so a second 22 sent at any point of its life would
  // show.
  EXPECT_EQ(cm->headers(22), 1);
  text = log();
  const std::string last = "Shutdown completed. Exiting now.\n";
  ASSERT_GE(text.size(), last.size());
  // Compares the very end of the log, so any line written after the farewell fails the test.
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

// Sends a header of `code` to node2's queue daemon; true when the daemon
// then closed the connection.
bool sentAndClosed(int code, std::string* why) {
  vd::installPeerAuthentication();
  string w;
  std::unique_ptr<vd::OutboundConnection> c = vd::OutboundConnection::open("node2", 9605, 10, &w);
  if (!c) {
    *why = w.c_str();
    return false;
  }
  // Nothing follows the header, so the record is ended at once to send it on its way.
  if (!c->beginTransaction(code, 0) || !c->stream().endofrecord(1)) {
    *why = "cannot send the header";
    return false;
  }
  struct pollfd p = {c->fd(), POLLIN, 0};
  // poll() reports both data and a close as readable; the recv() below tells them apart. Zero or
  // an error means closed, while a byte means the daemon answered, which gives false with `why`
  // left as it was.
  if (poll(&p, 1, 20000) != 1) {
    *why = "the connection stayed open";
    return false;
  }
  char b;
  return recv(c->fd(), &b, 1, 0) <= 0;
}

TEST_F(ProcessTest, CodesWithoutADriverCloseTheConnectionAndRunNothing) {
  makeCluster();
  centralManager();
  ClusterProgram* d = startSchedd();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(cluster_->waitForLog(2, "SCHEDD", "VANDL_SCHEDD STARTING UP"), "");
  ASSERT_EQ(cluster_->waitForPort(2, 9605), "");
  // Two rows of the table that have no driver yet, and a code outside it.
  std::vector<int> codes;
  int rows = 0;
  const ScheddCommandRow* table = scheddCommandRows(&rows);
  // The codes are taken from the daemon's own table, so the test follows when a row gains a
  // driver. If fewer than two rows lack one, the loop simply finds fewer, and 200 is still tried.
  for (int i = 0; i < rows && codes.size() < 2; i++) {
    if (!table[i].run) codes.push_back(table[i].code);
  }
  codes.push_back(200);
  for (int code : codes) {
    SCOPED_TRACE(code);
    std::string why;
    EXPECT_TRUE(sentAndClosed(code, &why)) << why;
    EXPECT_EQ(cluster_->waitForLog(2, "SCHEDD", "Unknown command " + std::to_string(code) + " from"), "");
  }
  // One daemon has to survive all the codes in turn; the later ones also show that it still
  // accepted connections after the earlier ones.
  EXPECT_TRUE(d->running());
  d->signal(SIGTERM);
  EXPECT_EQ(exitCode(d->waitExit(30)), 0);
}

TEST_F(ProcessTest, SigtermEndsPromptlyWhenTheCollectorRefusesConnections) {
  makeCluster();
  ClusterProgram* d = startSchedd();  // nobody listens on node1
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(cluster_->waitForLog(2, "SCHEDD", "VANDL_SCHEDD STARTING UP"), "");
  d->signal(SIGTERM);
  EXPECT_EQ(exitCode(d->waitExit(15)), 0);
  EXPECT_NE(log().find("Shutdown completed. Exiting now."), std::string::npos);
}

TEST_F(ProcessTest, ASecondSigtermEndsAShutdownTheSilentCollectorHolds) {
  // The long time-out rules out another reason for the exit: the stream cannot give up by itself
  // within the 10 seconds allowed after the second SIGTERM.
  makeCluster("STREAM_TIMEOUT = 120\n");
  ScriptedPeer* cm = centralManager();
  ClusterProgram* d = startSchedd();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(cm->waitServed(22, 1));
  // The start-up's ResetCM and machine record have gone and their idle
  // connections ended: the notice needs a connection of its own.
  ASSERT_TRUE(cm->waitServed(19, 1));
  ASSERT_TRUE(cm->waitFor([cm] { return cm->endOfConnections() >= 2; }));
  // The collector accepts the notice's connection and never answers its
  // hello.
  int connections = cm->connections();
  cm->misbehave(Misbehaviour::kNeverAnswer);
  d->signal(SIGTERM);
  // The count taken before the signal is the baseline. One more connection means the daemon has
  // reached the notice, so the second signal arrives during the shutdown and not before it.
  ASSERT_TRUE(cm->waitFor([cm, connections] { return cm->connections() > connections; }));
  ASSERT_EQ(d->waitExit(0.5), -1);  // held by the silent collector
  d->signal(SIGTERM);
  EXPECT_EQ(exitCode(d->waitExit(10)), 0);
  // The missing line shows that the shutdown was cut short, although the exit status is still 0.
  EXPECT_EQ(log().find("Shutdown completed."), std::string::npos);
}

TEST_F(ProcessTest, RefusedStartsEndWithStatusOneAndChangeNothingStored) {
  // Each row spoils one thing between building the cluster and starting the daemon: `prepare`
  // works on the files of the spool, `machineExtra` on the configuration. `logged` is text that
  // must then appear in the log.
  struct Case {
    const char* what;
    std::function<void(ProcessTest&)> prepare;
    const char* logged;
    const char* machineExtra = "";  // more lines of the queue daemon's machine stanza
  };
  const Case cases[] = {
      {"spool unset", [](ProcessTest&) {}, "SPOOL is not set", "    spool =\n"},
      {"spool missing", [](ProcessTest& t) { rmdir(t.spool().c_str()); }, "Cannot use the spool directory"},
      {"spool not a directory",
       [](ProcessTest& t) {
         rmdir(t.spool().c_str());
         std::ofstream(t.spool()) << "x";
       },
       "not a directory"},
      {"page file without its header",
       [](ProcessTest& t) { std::ofstream(t.spool() + "/job_queue.pag") << "x"; }, "Cannot create job queue."},
      {"damaged page file",
       [](ProcessTest& t) {
         // A valid queue is stored first, so that only the page file is damaged and its .dir
         // partner stays intact.
         t.store({job(1, {STATE_IDLE})});
         std::ofstream(t.spool() + "/job_queue.pag", std::ios::trunc) << "this is not a database at all";
       },
       "Cannot create job queue."},
      {"reservation page file without its header",
       [](ProcessTest& t) { std::ofstream(t.spool() + "/reservation_queue.pag") << "x"; }, "RES: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeCluster("", c.machineExtra);
    ScriptedPeer* cm = centralManager();
    c.prepare(*this);
    // What was stored before the start stays as it was.
    std::map<std::string, std::string> before;
    for (const char* f : {"/job_queue.dir", "/job_queue.pag", "/reservation_queue.dir", "/reservation_queue.pag"}) {
      struct stat st;
      // A file that did not exist before the start is not entered, so one that the daemon creates
      // itself is not held against it.
      if (stat((spool() + f).c_str(), &st) == 0) before[f] = TestCluster::read(spool() + f);
    }
    ClusterProgram* d = startSchedd();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(exitCode(d->waitExit(30)), 1);
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    // Command 24 reaches the central manager even when the start is refused.
    EXPECT_TRUE(cm->waitServed(24, 1));
    // Compared through EXPECT_TRUE so that a mismatch names the file and does not print binary
    // database contents.
    for (const auto& [f, text] : before) EXPECT_TRUE(TestCluster::read(spool() + f) == text) << f << " changed";
    // The next row builds its own peers and cluster. The peers go before the cluster whose
    // addresses they were started on.
    peers_.clear();
    cluster_.reset();
  }
}

TEST_F(ProcessTest, AQueueHeldByAnotherProcessRefusesTheStart) {
  makeCluster();
  ScriptedPeer* cm = centralManager();
  // Stays open until the test ends, so the queue is held for the daemon's whole start. The files
  // are not damaged here, yet the logged refusal is the same as for a damaged page file.
  JobQueue held((spool() + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600);
  ClusterProgram* d = startSchedd();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(exitCode(d->waitExit(30)), 1);
  EXPECT_NE(log().find("Cannot create job queue."), std::string::npos) << log();
  EXPECT_TRUE(cm->waitServed(24, 1));
}

TEST_F(ProcessTest, RecoveryTellsEachMachineOfAFinishedStepAndVerifiesARunningOne) {
  makeCluster();
  // Only jobs 2 and 4 name machines. The finished step must send 17 to both node3 and node4, the
  // running one 55 to node3 alone, and the idle and removed steps nothing.
  store({
      job(1, {STATE_IDLE, STATE_IDLE}),
      job(2, {STATE_COMPLETED}, {"node3", "node4"}, Status::COMPLETE),
      job(3, {STATE_REMOVED}),
      job(4, {STATE_RUNNING}, {"node3"}, Status::RUNNING),
  });
  ScriptedPeer* cm = centralManager();
  ScriptedPeer* m3 = peer(3, 9611, {17, 55}, true);
  ScriptedPeer* m4 = peer(4, 9611, {17}, true);
  ClusterProgram* d = startSchedd();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(cluster_->waitForLog(2, "SCHEDD", "VANDL_SCHEDD STARTING UP"), "");
  ASSERT_TRUE(m3->waitServed(17, 1));
  ASSERT_TRUE(m4->waitServed(17, 1));
  ASSERT_TRUE(cm->waitServed(22, 1));
  // The running step's machine is asked for its status.
  ASSERT_TRUE(m3->waitServed(55, 1));
  std::vector<std::string> all = strings(), got;
  for (const std::string& x : all) {
    if (x.find(":17:") != std::string::npos) got.push_back(x);
  }
  // The two machines are told independently, so the order of arrival is not fixed and the entries
  // are sorted before comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"3:17:node2.2.0", "4:17:node2.2.0"}));
  EXPECT_NE(all.end(), std::find(all.begin(), all.end(), "3:55:node2.4.0"));
  std::string text = log();
  EXPECT_NE(text.find("doScanQueueJob: Step node2.4.0 is marked Running."), std::string::npos) << text;
  EXPECT_NE(text.find("verifyJobStatus: Verifying status of step node2.4.0 with startd."), std::string::npos);
  EXPECT_NE(text.find("doScanQueueJob: Step node2.1.1 is marked Idle."), std::string::npos);
  // The running step must not be put back to Idle by the recovery.
  EXPECT_EQ(text.find("Running(cur)->Idle(new)"), std::string::npos);
  d->signal(SIGTERM);
  EXPECT_EQ(exitCode(d->waitExit(30)), 0);
  // Checked again after the exit, so that a repeated message sent later in the run is caught too.
  EXPECT_EQ(m3->served(17), 1);
  EXPECT_EQ(m4->served(17), 1);
}

// The "Step ... is marked ..." lines of the log after `from`, sorted.
std::vector<std::string> markedSteps(const std::string& log, size_t from) {
  std::vector<std::string> out;
  const std::string key = "doScanQueueJob: Step ";
  for (size_t at = log.find(key, from); at != std::string::npos; at = log.find(key, at + 1)) {
    // The line is cut before its newline. For a last line without one, find() gives npos and
    // substr() stops at the end of the text.
    out.push_back(log.substr(at, log.find('\n', at) - at));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ProcessTest, AKillAnywhereInStartUpLeavesARestartTheSameJobs) {
  // One log for every start: the offsets below index into it.
  makeCluster("MAX_SCHEDD_LOG = 200000000\n");
  std::vector<LmJob*> jobs;
  // Ten jobs of each kind: two idle steps, one running step, or a completed and an idle step. That
  // makes 20 + 10 + 20 = 50 steps, the count expected below, so the step of job 31 must not be
  // among those marked.
  for (int n = 1; n <= 30; n++) {
    int kind = n % 3;
    if (kind == 0) jobs.push_back(job(n, {STATE_IDLE, STATE_IDLE}));
    if (kind == 1) jobs.push_back(job(n, {STATE_RUNNING}, {"node3"}, Status::RUNNING));
    if (kind == 2) jobs.push_back(job(n, {STATE_COMPLETED, STATE_IDLE}, {"node3"}, Status::COMPLETE));
  }
  LmJob* unfinished = job(31, {STATE_IDLE});
  unfinished->executables().insert(string("/home/vdtest1/a.out"));
  jobs.push_back(unfinished);
  store(jobs);
  // Writes files for jobs 1, 8, 15, 22 and 29, the number padded to six digits, such as
  // job000008.jcf.
  for (int n = 1; n <= 30; n += 7) std::ofstream(spool() + "/job" + std::string(6 - std::to_string(n).size(), '0') + std::to_string(n) + ".jcf") << "x";
  centralManager();

  auto runToBanner = [&](size_t* from) {
    *from = log().size();
    ClusterProgram* d = startSchedd();
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(cluster_->waitForLog(2, "SCHEDD", "VANDL_SCHEDD STARTING UP"), "");
    // The log keeps the banners of earlier starts, which can satisfy the wait above at once. This
    // loop looks only past `from` and allows 20 seconds for the new banner.
    for (int i = 0; i < 400 && log().find("VANDL_SCHEDD STARTING UP", *from) == std::string::npos; i++) usleep(50000);
    return d;
  };
  size_t from = 0;
  ClusterProgram* d = runToBanner(&from);
  // The marks of a start that nothing interrupted; every restart after a kill must reproduce
  // exactly this list.
  std::vector<std::string> undisturbed = markedSteps(log(), from);
  ASSERT_EQ(undisturbed.size(), 50u);
  d->signal(SIGTERM);
  ASSERT_EQ(exitCode(d->waitExit(30)), 0);

  for (const char* where : {"Processing file", "doScanQueueJob: Step", "state change"}) {
    SCOPED_TRACE(where);
    size_t start = log().size();
    ClusterProgram* k = startSchedd();
    ASSERT_NE(k, nullptr);
    bool seen = false;
    // Polls every 5 ms, for at least 10 seconds in all, so that the kill lands soon after the
    // awaited line, while the start-up may still be at that stage.
    for (int i = 0; i < 2000 && !seen; i++) {
      seen = log().find(where, start) != std::string::npos;
      if (!seen) usleep(5000);
    }
    EXPECT_TRUE(seen) << "never logged: " << where;
    // SIGKILL cannot be caught, so the daemon has no chance to tidy up. Each round also works on
    // the spool that the rounds before it left behind.
    k->signal(SIGKILL);
    // The killed daemon must be gone before the restart, or its hold on the queue could make the
    // new one refuse to start.
    k->waitExit(10);
    d = runToBanner(&from);
    EXPECT_EQ(markedSteps(log(), from), undisturbed);
    d->signal(SIGTERM);
    ASSERT_EQ(exitCode(d->waitExit(30)), 0);
  }
}

TEST_F(ProcessTest, SighupRereadsAndDumpsTheStepTreeSafely) {
  const char* dump = "/tmp/SCHEDD.VdStep";
  // The lock has a file of its own because the dump is removed and replaced during the test. It is
  // held from before the first unlink() until the test ends.
  HostLock held(std::string(dump) + ".test-lock", 300);
  ASSERT_EQ(held.why(), "");
  // A dump left by an earlier run would break the check that an empty tree writes none.
  unlink(dump);
  makeCluster("print_btree_info_schedd = TRUE\n");
  centralManager();
  // An empty tree writes nothing.
  ClusterProgram* d = startSchedd();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(cluster_->waitForLog(2, "SCHEDD", "VANDL_SCHEDD STARTING UP"), "");
  ClusterOptions o = cluster_->options();
  // The changed interval is the visible proof that SIGHUP made the daemon read its configuration
  // again.
  o.config_extra += "SCHEDD_INTERVAL = 45\n";
  cluster_->rewrite(o);
  d->signal(SIGHUP);
  ASSERT_EQ(cluster_->waitForLog(2, "SCHEDD", "init_wakeup_timers: Set SCHEDD_INTERVAL to 45."), "");
  struct stat st;
  EXPECT_NE(lstat(dump, &st), 0);
  d->signal(SIGTERM);
  ASSERT_EQ(exitCode(d->waitExit(30)), 0);

  // With steps queued the dump appears, owner-only, in text order; a link
  // planted at the name is replaced, its target untouched.
  store({job(9, {STATE_IDLE}), job(10, {STATE_IDLE})});
  std::string victim = cluster_->dir() + "/victim";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(symlink(victim.c_str(), dump), 0);
  d = startSchedd();
  ASSERT_NE(d, nullptr);
  // The queue was empty at the first start, so this line can come only from the second one. The
  // banner is already in the log from before and would prove nothing alone.
  ASSERT_EQ(cluster_->waitForLog(2, "SCHEDD", "Step node2.9.0 is marked Idle."), "");
  ASSERT_EQ(cluster_->waitForLog(2, "SCHEDD", "VANDL_SCHEDD STARTING UP"), "");
  d->signal(SIGHUP);
  bool written = false;
  for (int i = 0; i < 200 && !written; i++) {
    // lstat() does not follow links, so the planted link does not count as a regular file and the
    // loop ends only when a real file has taken its place. It waits about 10 seconds at most.
    written = lstat(dump, &st) == 0 && S_ISREG(st.st_mode);
    if (!written) usleep(50000);
  }
  ASSERT_TRUE(written) << "no dump at " << dump;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = TestCluster::read(dump);
  size_t ten = text.find("node2.10.0"), nine = text.find("node2.9.0");
  ASSERT_NE(ten, std::string::npos) << text;
  ASSERT_NE(nine, std::string::npos) << text;
  // In text order "node2.10.0" comes before "node2.9.0", because '1' sorts before '9'; by number
  // job 9 would come first.
  EXPECT_LT(ten, nine);
  EXPECT_EQ(TestCluster::read(victim), "keep");
  d->signal(SIGTERM);
  EXPECT_EQ(exitCode(d->waitExit(30)), 0);
  unlink(dump);
}

TEST_F(ProcessTest, ASilentCentralManagerIsReportedToTheMaster) {
  makeCluster("CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 2\n");
  ScriptedPeer* master = peer(2, 9616, {66}, true);
  ClusterProgram* d = startSchedd();  // node1 does not answer
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(master->waitServed(66, 1, 30));
  // The body names the silent central manager's host, not the daemon that reports it.
  EXPECT_EQ(strings()[0], "2:66:node1");
  // The silence it names is longer than the limit.
  const std::string said = "cmRecovery: CM \"node1\" timed out after ";
  const std::string text = log();
  size_t at = text.find(said);
  ASSERT_NE(at, std::string::npos) << text;
  // atoi() reads the digits right after the phrase and stops at the first other character. With
  // the limit set to 2, a logged 3 passes and a 2 fails.
  EXPECT_GT(atoi(text.c_str() + at + said.size()), 2) << text.substr(at, 80);
  d->signal(SIGTERM);
  EXPECT_EQ(exitCode(d->waitExit(30)), 0);
}

}  // namespace
