// The end of a job in process, with the real store, spool and history
// file: the last step's end writes exactly one history record, clears the
// spool and takes the job out of the store and the trees; a job that comes
// back at start-up with every step final ends without a second record
// when its first end already wrote one.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "schedd/spool_names.h"
#include "schedd/tests/schedd_test_support.h"
#include "tests/support/reaper.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"
#include "vdapi/history/history_file.h"
#include "vdapi/history/history_reader.h"
#include "vdapi/model/cluster_file.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/element.h"
#include "vdapi/proc/process_manager.h"
#include "vdapi/store/job_queue.h"
#include "vdapi/sync/lock_trace.h"

namespace {

using schedd_test::DaemonTest;
using schedd_test::makeJob;
using schedd_test::TestDaemon;

// A daemon whose jobs really end.
class EndingDaemon : public TestDaemon {
 public:
  // The id is copied before LmDaemon's version runs, because the job leaves the trees and goes
  // away during its end.
  int startStepsTerminatedThread(ScheddJob* j) override {
    {
      // The inner block drops mu before the end is started, so the lock is not held across
      // LmDaemon's own work.
      std::lock_guard<std::mutex> g(mu);
      ended.push_back(j->job()->id().c_str());
    }
    return LmDaemon::startStepsTerminatedThread(j);
  }
};

struct Record {
  std::string id;
  std::vector<int> states;
};

// Reads the history file from its start. A file that cannot be opened gives an empty list, and any
// result of next() other than 1 ends the loop, so a read error looks like the end of the file and
// only the count of records shows it.
std::vector<Record> historyRecords(const std::string& path) {
  std::vector<Record> out;
  HistoryReader r;
  if (r.open(path.c_str()) != 0) return out;
  Job* j = nullptr;
  while (r.next(j) == 1) {
    Record rec{j->id().c_str(), {}};
    UiLink<JobStep>* c = nullptr;
    for (JobStep* s = j->firstStep(c); s; s = j->nextStep(c)) rec.states.push_back(s->state());
    out.push_back(rec);
    // The reader hands over a new job on each turn, to be freed here; the id and states were
    // copied into the record before that.
    vd::freeElement(j);
  }
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TerminationTest : public DaemonTest {
 protected:
  void SetUp() override {
    // The mail directory comes before the base SetUp because extraConfig writes its script there.
    mail_ = std::string("/tmp/vdendmail.") + std::to_string(getpid());
    mkdir(mail_.c_str(), 0777);
    // mkdir's mode is cut by the umask (022 would leave 0755), so chmod sets 0777 again for a mail
    // script that runs as another user.
    chmod(mail_.c_str(), 0777);
    DaemonTest::SetUp();
    chmod(dir_.c_str(), 0755);
    ASSERT_EQ(mkdir((dir_ + "/hist").c_str(), 0755), 0);
    // The daemon made by the base SetUp is replaced by one that ends its jobs. The new one knows
    // nothing yet, so spool, accounting and history files are set up again before any test uses
    // jobHistory().
    delete daemon_;
    daemon_ = new EndingDaemon();
    daemon_->setSpool(spool_);
    daemon_->init_accounting();
    daemon_->initHistoryFiles();
    ASSERT_NE(daemon_->jobHistory(), nullptr);
    Job::_allocFcn = LmJob::createLmJob;
  }
  void TearDown() override {
    // Mail still under way writes into mail_, and the daemon is needed to wait for it, so the
    // drain comes before both the base TearDown and the removal of the directory.
    daemon_->mailDelivery().drain(10000);
    DaemonTest::TearDown();
    std::string cmd = "rm -rf " + mail_;
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  // Sets a shell script as the mail program. Each run saves its arguments in args.PID and its
  // standard input in body.PID; $$ is the shell's own process id, so one mail does not overwrite
  // another, and both files of a mail share the number.
  std::string extraConfig() override {
    std::string script = mail_ + "/mail.sh";
    FILE* f = fopen(script.c_str(), "w");
    if (f) {
      fprintf(f, "#!/bin/sh\necho \"$@\" > %s/args.$$\ncat > %s/body.$$\n", mail_.c_str(), mail_.c_str());
      fclose(f);
    }
    chmod(script.c_str(), 0755);
    return "ACCT = A_ON\nHISTORY = " + history() + "\nMAIL = " + script + "\n";
  }
  std::string history() { return dir_ + "/hist/history"; }
  std::string base() { return spool_ + "/job_queue"; }

  // The job's spool files, as its arrival left them.
  void spoolFilesOf(int key) {
    // Only the presence of these files counts, as spoolHolds() just looks for the same two names.
    // Each temporary stream closes at the end of its statement, so the files are complete on
    // return.
    std::ofstream(spool::executableName(string(spool_.c_str()), key, 0).c_str()) << "exe";
    std::ofstream(spool::commandFileName(string(spool_.c_str()), key).c_str()) << "jcf";
  }
  bool spoolHolds(int key) {
    struct stat st;
    return stat(spool::executableName(string(spool_.c_str()), key, 0).c_str(), &st) == 0 ||
           stat(spool::commandFileName(string(spool_.c_str()), key).c_str(), &st) == 0;
  }
  // Counts the rows through a separate SQLite connection, past the daemon's own queue. The result
  // stays -1 when the database cannot be opened or has no jobs table, so a failure is never taken
  // for an empty store.
  int storedJobs() {
    sqlite3* db = nullptr;
    if (sqlite3_open((base() + ".pag").c_str(), &db) != SQLITE_OK) return -1;
    sqlite3_stmt* st = nullptr;
    int n = -1;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM jobs", -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }
  // Waits, bounded, until the trees hold no job.
  void waitForEmptyTrees() {
    // The end runs apart from the test's thread. The tests look at history, store and spool as
    // soon as this returns, so they rely on the job leaving the trees after that work is done.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (daemon_->jobCount() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A fatal assertion leaves only this helper; the calling test goes on to its next line.
    ASSERT_EQ(daemon_->jobCount(), 0) << "the ended job never left the trees";
  }
  // Returns the number of mails found, not whether n was reached, so the caller must compare.
  // Bodies are never removed during a test: the count covers all mails since SetUp. With n = 0 it
  // returns once nothing is pending.
  int waitForMails(int n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (daemon_->mailDelivery().pending() == 0 && bodies().size() >= static_cast<size_t>(n)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return static_cast<int>(bodies().size());
  }
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    if (DIR* d = opendir(mail_.c_str())) {
      while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, "body.", 5) == 0) out.push_back(slurp(mail_ + "/" + e->d_name));
      }
      closedir(d);
    }
    return out;
  }
  std::vector<std::string> argLines() {
    std::vector<std::string> out;
    if (DIR* d = opendir(mail_.c_str())) {
      while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, "args.", 5) == 0) out.push_back(slurp(mail_ + "/" + e->d_name));
      }
      closedir(d);
    }
    return out;
  }
  LmJob* ownedJob(int number, std::vector<int> states) {
    LmJob* j = makeJob(number, states);
    // Job 3 gets queue time 1700000003; the restart test depends on this sum.
    j->setQueueTime(1700000000 + number);
    j->submitHost() = "node1";
    Credential* c = new Credential();
    c->setIdentity(string("vdtest1"), 1001, string("vdtest1"), 1001);
    j->setCredential(c);
    return j;
  }
  // Stores `j`, gives it spool files and puts it in the trees.
  void admit(LmJob* j) {
    // The daemon's job queue must already be open, so tests call createJobQueue() first. The job
    // is stored and has its spool files before it enters the trees, where its end could begin.
    ASSERT_EQ(daemon_->queueDoor().withJobQueue("test", [&](JobQueue& q) { return q.store(*j, 1); }), 0);
    spoolFilesOf(j->queueKey());
    ASSERT_EQ(daemon_->insertJob(j, 0), 0);
  }
  // Ends step `id` as the state machine would.
  void finish(const char* id, int state) {
    ScheddStep* s = daemon_->findStep(string(id), "test");
    ASSERT_NE(s, nullptr) << id;
    {
      // The lock lives inside the step, so the guard's block closes before rel_stepRef gives back
      // the reference from findStep; the other order could free a step whose lock is still held.
      vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, "test", "ScheddStep lock");
      daemon_->requeueStep(s, state);
    }
    s->rel_stepRef("test");
  }

  std::string mail_;
};

TEST_F(TerminationTest, TheLastStepsEndWritesOneRecordAndTheJobLeavesStoreSpoolAndTrees) {
  ASSERT_EQ(daemon_->createJobQueue(), nullptr);
  admit(ownedJob(7, {STATE_RUNNING, STATE_RUNNING}));
  finish("node1.7.0", STATE_COMPLETED);
  // One step still runs: nothing ends.
  EXPECT_TRUE(daemon_->ended.empty());
  EXPECT_EQ(daemon_->jobCount(), 1);
  finish("node1.7.1", STATE_REMOVED);
  waitForEmptyTrees();
  EXPECT_EQ(daemon_->ended, (std::vector<std::string>{"node1.7"}));
  EXPECT_EQ(daemon_->stepCount(), 0);
  std::vector<Record> h = historyRecords(history());
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].id, "node1.7");
  // The two steps end in different states so that a record with its steps swapped would be
  // noticed.
  EXPECT_EQ(h[0].states, (std::vector<int>{STATE_COMPLETED, STATE_REMOVED}));
  EXPECT_EQ(storedJobs(), 0);
  EXPECT_FALSE(spoolHolds(7));
  // No cluster output files: nothing to say to the user here.
  EXPECT_EQ(waitForMails(0), 0);
}

TEST_F(TerminationTest, AJobThatEndedBeforeARestartIsWrittenOnlyWhenTheFileHoldsNoRecordOfIt) {
  struct Case {
    const char* name;
    bool recordedBefore;  // a record of that job number was written
    // Queue time given to the earlier record. A record counts as this job's only if number and
    // queue time both match: row one uses 1700000003, the time of job 3, and no second record is
    // written; row three is job 5, whose own time is 1700000005, so 1600000000 marks another job
    // and two records result.
    int queueTimeOfRecord;
    size_t records;  // afterwards
  };
  const Case kCases[] = {
      {"the crash came after the record", true, 1700000003, 1},
      {"the crash came before the record", false, 0, 1},
      {"an earlier job of that number was recorded", true, 1600000000, 2},
  };
  // Must start at 3, since the first row's queue time is written out for job 3.
  int number = 3;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    unlink(history().c_str());
    daemon_->initHistoryFiles();
    LmJob* j = ownedJob(number, {STATE_COMPLETED, STATE_NOT_RUN});
    if (c.recordedBefore) {
      j->setQueueTime(c.queueTimeOfRecord);
      daemon_->jobHistory()->append(j);
      j->setQueueTime(1700000000 + number);
    }
    {
      // The store is written directly, as a stopped daemon would have left it. The block closes
      // this queue before the daemon opens the same files below.
      JobQueue q(base().c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_EQ(q.store(*j, 1), 0);
    }
    // From here the job exists only on disk, so readJobQueue() has to rebuild it from the store.
    delete j;
    spoolFilesOf(number);
    ASSERT_EQ(daemon_->createJobQueue(), nullptr);
    daemon_->readJobQueue();
    waitForEmptyTrees();
    std::vector<Record> h = historyRecords(history());
    ASSERT_EQ(h.size(), c.records);
    for (const Record& r : h) EXPECT_EQ(r.id, "node1." + std::to_string(number));
    EXPECT_EQ(h.back().states, (std::vector<int>{STATE_COMPLETED, STATE_NOT_RUN}));
    EXPECT_EQ(storedJobs(), 0);
    EXPECT_FALSE(spoolHolds(number));
    // Closed so that the next case can write the store itself and open it afresh.
    daemon_->queueDoor().closeJobQueue("test");
    number++;
  }
}

// Cluster output files copied back by the real user proxy as the job's
// owner (vdtest1), who gets the proxy's reason by mail when a copy fails.
class StagedTerminationTest : public TerminationTest {
 protected:
  void SetUp() override {
    VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
    ProcessQueuedInterrupt::initStatics();
    TerminationTest::SetUp();
    // The proxy's second process reads the same configuration.
    chmod(dir_.c_str(), 0755);
    setenv("VANDL_CONFIG", (dir_ + "/Vandl_config").c_str(), 1);
    const vd_test::TestUser& u = vd_test::testUser(0);
    work_ = files_.file("work");
    ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
    // The proxy works as this user and must be able to create and remove files in the folder.
    ASSERT_EQ(chown(work_.c_str(), u.uid, u.gid), 0);
  }
  void TearDown() override {
    unsetenv("VANDL_CONFIG");
    TerminationTest::TearDown();
  }
  std::string extraConfig() override {
    // The proxy is copied to where any user can run it, and BIN points there. files_ is usable
    // this early because it is built with the fixture, before SetUp.
    vd_test::copyForAnyUser(VD_TEST_BIN_DIR "/vduserproxy", files_.file("bin"));
    return TerminationTest::extraConfig() + "BIN = " + files_.file("bin") + "\n";
  }
  // A file of vdtest1's in the work folder.
  std::string owned(const std::string& name, const std::string& text) {
    std::string path = work_ + "/" + name;
    std::ofstream(path) << text;
    const vd_test::TestUser& u = vd_test::testUser(0);
    if (chown(path.c_str(), u.uid, u.gid) != 0) ADD_FAILURE() << path;
    return path;
  }
  LmJob* ownersJob(int number) {
    LmJob* j = ownedJob(number, {STATE_RUNNING});
    const vd_test::TestUser& u = vd_test::testUser(0);
    // Replaces the fixed ids from ownedJob with the test user's real ones, since a real process
    // runs under them and touches files that user owns.
    j->credential()->setIdentity(string(u.name.c_str()), u.uid, string(u.name.c_str()), u.gid);
    return j;
  }

  vd_test::TempDir files_;
  std::string work_;
  vd_test::ReaperThread reaper_;
};

// A failed copy back leaves every destination it did not write as it was
// (a copy this run made before the failure goes again); the owner is
// mailed the proxy's reason and the job still ends.
TEST_F(StagedTerminationTest, OutputFilesThatCannotBeCopiedAreMailedAndTheJobStillEnds) {
  ASSERT_EQ(daemon_->createJobQueue(), nullptr);
  std::string out = owned("out.dat", "old bytes");
  std::string first = owned("first.dat", "old first");
  std::string copied = owned("copied.dat", "new first");
  std::string never = work_ + "/result.dat";  // the step never wrote it
  struct Row {
    const char* what;
    // Each pair is the destination first, then the staged file it is copied from.
    std::vector<std::pair<std::string, std::string>> pairs;
  } rows[] = {
      {"one output the step never wrote", {{out, never}}},
      {"the first copied, the second failing", {{first, copied}, {out, never}}},
  };
  // Job 9 waits for one mail and job 10 for two, because the mails of earlier rows still count;
  // hence number - 8.
  int number = 9;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    LmJob* j = ownersJob(number);
    for (auto& p : r.pairs) {
      j->clusterOutputFiles().insert_last(new ClusterFile(string(p.first.c_str()), string(p.second.c_str())));
    }
    admit(j);
    std::string id = "node1." + std::to_string(number);
    finish((id + ".0").c_str(), STATE_COMPLETED);
    waitForEmptyTrees();
    ASSERT_EQ(waitForMails(number - 8), number - 8);
    std::string body;
    for (const std::string& b : bodies()) {
      // Directory order is not fixed and older mails remain, so the mail is picked by subject. The
      // newline after the id keeps node1.1 from matching node1.10.
      if (b.find("Subject: " + id + "\n") != std::string::npos) body = b;
    }
    EXPECT_NE(body.find("3867-890 The vduserproxy child process of the Schedd on"), std::string::npos) << body;
    // errno 2 is ENOENT: the staged file does not exist.
    EXPECT_NE(body.find("vduserproxy is unable to open input file " + never + ", errno = 2"), std::string::npos) << body;
    EXPECT_EQ(vd_test::TempDir::read(out), "old bytes");
    if (r.pairs.size() == 2) {
      // The first copy had already replaced first.dat, so undoing it removes the file and the old
      // text does not return, while out.dat, never written, keeps its bytes.
      EXPECT_EQ(access(first.c_str(), F_OK), -1) << "this run's copy stayed";
    }
    EXPECT_EQ(vd_test::TempDir::read(copied), "new first");  // no copy back: the staged file stays
    EXPECT_EQ(storedJobs(), 0);
    EXPECT_FALSE(spoolHolds(number));
    number++;
  }
  // Both rows share one history file, so one record for each job makes two.
  EXPECT_EQ(historyRecords(history()).size(), 2u);
}

// The qualified call goes past EndingDaemon's override, which would read the id through the null
// job.
TEST_F(TerminationTest, NoJobStartsNoThread) { EXPECT_EQ(daemon_->LmDaemon::startStepsTerminatedThread(nullptr), -1); }

}  // namespace
