// Start-up recovery in process: jobs stored with JobQueue before the start
// come back into the trees by their stored state; the spool clean-up keeps
// and removes exactly the names it should.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

#include <fstream>

#include "schedd/tests/schedd_test_support.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/credential.h"
#include "vdapi/store/job_queue.h"

namespace {

using schedd_test::DaemonTest;
using schedd_test::makeJob;

class RecoveryTest : public DaemonTest {
 protected:
  std::string base() { return spool_ + "/job_queue"; }
  // Stores `jobs` (then deletes them) as an earlier run would have.
  void store(std::vector<LmJob*> jobs) {
    Job::_allocFcn = LmJob::createLmJob;
    JobQueue q(base().c_str(), O_RDWR | O_CREAT, 0600);
    for (LmJob* j : jobs) {
      ASSERT_EQ(q.store(*j, 1), 0);
      delete j;
    }
  }
  void touch(const std::string& name) { std::ofstream(spool_ + "/" + name) << "x"; }
  bool exists(const std::string& name) {
    struct stat st;
    return stat((spool_ + "/" + name).c_str(), &st) == 0;
  }
  void recover() {
    ASSERT_EQ(daemon_->createReservationQueue(), nullptr);
    ASSERT_EQ(daemon_->createJobQueue(), nullptr);
    daemon_->readReservationQueue();
    daemon_->readJobQueue();
  }
  int storedJobs() {
    int n = 0;
    daemon_->queueDoor().withJobQueue("test", [&](JobQueue& q) {
      sqlite3* db = nullptr;
      (void)q;
      if (sqlite3_open((base() + ".pag").c_str(), &db) != SQLITE_OK) return -1;
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT count(*) FROM jobs", -1, &st, nullptr);
      if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int(st, 0);
      sqlite3_finalize(st);
      sqlite3_close(db);
      return 0;
    });
    return n;
  }
};

TEST_F(RecoveryTest, StoredStatesComeBackWithoutResettingAnyStep) {
  store({
      makeJob(1, {STATE_IDLE, STATE_IDLE}),
      makeJob(2, {STATE_COMPLETED}, 0, {"node1", "node2"}, Status::COMPLETE),
      makeJob(3, {STATE_REMOVED}),
      makeJob(4, {STATE_RUNNING}, 0, {"node2"}, Status::RUNNING),
      makeJob(5, {STATE_COMPLETED, STATE_REMOVED, STATE_NOT_RUN}),
  });
  recover();
  EXPECT_EQ(daemon_->jobCount(), 5);
  EXPECT_EQ(daemon_->stepCount(), 8);
  EXPECT_EQ(daemon_->counter(kCountIdle), 2);
  EXPECT_EQ(daemon_->counter(kCountRunning), 1);
  EXPECT_EQ(daemon_->counter(kCountCompleted), 2);
  EXPECT_EQ(daemon_->counter(kCountRemoved), 2);
  EXPECT_EQ(daemon_->counter(kCountNotRun), 1);

  // The running step kept its state and went to verification, never Idle.
  ASSERT_EQ(daemon_->verified.size(), 1u);
  EXPECT_EQ(daemon_->verified[0], "node1.4.0");
  EXPECT_EQ(daemon_->verifiedStates[0], STATE_RUNNING);
  ScheddStep* running = daemon_->findStep(string("node1.4.0"), "test");
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->step()->state(), STATE_RUNNING);
  EXPECT_EQ(running->flags() & SSTEP_FROM_QUEUE_FILE, 0);
  running->rel_stepRef("test");

  // One file removal per machine of the completed step, none for the
  // removed step without machines.
  ScheddStep* done = daemon_->findStep(string("node1.2.0"), "test");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->activeTransactionCount(), 2);
  done->purgeTransActions();
  EXPECT_EQ(done->activeTransactionCount(), 0);
  done->rel_stepRef("test");
  ScheddStep* removed = daemon_->findStep(string("node1.3.0"), "test");
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->activeTransactionCount(), 0);
  removed->rel_stepRef("test");

  // Jobs whose steps have all ended are ended once, after the flag of the
  // queue file was cleared (job 2, 3 and 5).
  std::vector<std::string> ended = daemon_->ended;
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"node1.2", "node1.3", "node1.5"}));
}

// Jobs of one owner read back from the store hold one credential, each
// with the values it was stored with; another owner's job holds its own.
TEST_F(RecoveryTest, JobsOfOneOwnerComeBackHoldingOneCredentialWithTheirValues) {
  struct Owner {
    int job;
    const char* user;
    uid_t uid;
    const char* group;
    gid_t gid;
  };
  const Owner kOwners[] = {
      {1, "vdtest1", 1001, "users", 100},
      {2, "vdtest1", 1001, "users", 100},
      {3, "vdtest2", 1002, "users", 100},
      {4, "vdtest1", 1001, "staff", 50},  // the same user in another group
  };
  std::vector<LmJob*> jobs;
  for (const Owner& o : kOwners) {
    LmJob* j = makeJob(o.job, {STATE_IDLE});
    Credential* c = new Credential();
    c->setIdentity(o.user, o.uid, o.group, o.gid);
    j->setCredential(c);
    jobs.push_back(j);
  }
  store(jobs);
  recover();
  ASSERT_EQ(daemon_->jobCount(), 4);
  std::vector<Credential*> held;
  for (const Owner& o : kOwners) {
    SCOPED_TRACE(o.job);
    string id = string("node1.") + string(o.job);
    ScheddJob* r = daemon_->findJob(id);
    ASSERT_NE(r, nullptr);
    Credential* c = r->job()->credential();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->userName(), o.user);
    EXPECT_EQ(c->uid(), o.uid);
    EXPECT_EQ(c->groupName(), o.group);
    EXPECT_EQ(c->gid(), o.gid);
    held.push_back(c);
    r->rel_jobRef("test");
  }
  EXPECT_EQ(held[0], held[1]);
  EXPECT_NE(held[0], held[2]);
  EXPECT_NE(held[0], held[3]);
  EXPECT_NE(held[2], held[3]);
}

TEST_F(RecoveryTest, ARecordThatDoesNotDecodeIsSkippedAndKept) {
  store({makeJob(1, {STATE_IDLE}), makeJob(2, {STATE_IDLE})});
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((base() + ".pag").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE jobs SET record = ? WHERE qkey = 1", -1, &st, nullptr), SQLITE_OK);
  sqlite3_bind_blob(st, 1, "\x00\x00\x00\x1e\xff\xff", 6, SQLITE_STATIC);
  ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(db);
  recover();
  EXPECT_EQ(daemon_->jobCount(), 1);
  EXPECT_EQ(daemon_->jobIds(), (std::vector<std::string>{"node1.2"}));
  EXPECT_EQ(storedJobs(), 2);
}

TEST_F(RecoveryTest, AnArrivalThatNeverFinishedIsDropped) {
  LmJob* unfinished = makeJob(1, {STATE_IDLE});
  unfinished->executables().insert(string("/home/vdtest1/a.out"));
  LmJob* arrived = makeJob(2, {STATE_IDLE});
  arrived->executables().insert(string("/home/vdtest1/a.out"));
  LmJob* dispatched = makeJob(3, {STATE_IDLE});  // was dispatched before: kept
  dispatched->executables().insert(string("/home/vdtest1/a.out"));
  UiLink<JobStep>* c = nullptr;
  dispatched->firstStep(c)->setDispatchCount(1);
  store({unfinished, arrived, dispatched});
  touch("job000002.ickpt.0");
  touch("job000001.jcf");
  recover();
  EXPECT_EQ(daemon_->jobIds(), (std::vector<std::string>{"node1.2", "node1.3"}));
  EXPECT_EQ(storedJobs(), 2);
  EXPECT_FALSE(exists("job000001.jcf"));
  EXPECT_TRUE(exists("job000002.ickpt.0"));
}

// Job `number` of queue daemon `host` (another one than this daemon's),
// one Idle step, in transfer state `state`.
LmJob* foreignJob(const char* host, int number, int state) {
  LmJob* j = makeJob(number, {STATE_IDLE});
  j->setScheddHost(host);
  UiLink<JobStep>* c = nullptr;
  j->firstStep(c)->setId(string(host) + "." + string(number) + ".0");
  j->setClusterInfo(new ClusterInfo());
  j->setTransferState(state);
  return j;
}

// The hand-over rules at start-up: a job numbered here with a cluster
// record keeps the executable rule; a job forwarded here to send is kept
// only with its receipt; a job received to run here stays; receipts older
// than their keeping time go, the others stay.
TEST_F(RecoveryTest, HandOverJobsAndReceiptsAtStartUp) {
  LmJob* toSendUnfinished = makeJob(1, {STATE_IDLE});
  toSendUnfinished->executables().insert(string("/home/vdtest1/a.out"));
  toSendUnfinished->setClusterInfo(new ClusterInfo());
  toSendUnfinished->setTransferState(TRANSFER_TO_SEND);
  LmJob* toSend = makeJob(2, {STATE_IDLE});
  toSend->executables().insert(string("/home/vdtest1/a.out"));
  toSend->setClusterInfo(new ClusterInfo());
  toSend->setTransferState(TRANSFER_TO_SEND);
  toSend->setTransferTarget("c2n2");
  LmJob* forwardedWithout = foreignJob("c1n2", 7, TRANSFER_TO_SEND);
  LmJob* forwarded = foreignJob("c1n2", 8, TRANSFER_TO_SEND);
  LmJob* received = foreignJob("c1n3", 9, TRANSFER_HERE);
  received->setHoldingSchedd("node1");
  received->setQueueKey(20);
  store({toSendUnfinished, toSend, forwardedWithout, forwarded, received});
  {
    JobQueue q(base().c_str(), O_RDWR | O_CREAT, 0600);
    long long now = time(nullptr);
    ASSERT_EQ(q.storeReceipt({"t8", "c1n2.8", "c1n2", now}), 0);
    ASSERT_EQ(q.storeReceipt({"t9", "c1n3.9", "c1n3", now - 86400LL * (LmDaemon::kReceiptDays + 1)}), 0);
  }
  touch("job000002.ickpt.0");
  recover();
  EXPECT_EQ(daemon_->jobIds(), (std::vector<std::string>{"c1n2.8", "c1n3.9", "node1.2"}));
  EXPECT_EQ(storedJobs(), 3);
  string toSendId("node1.2"), receivedId("c1n3.9");
  ScheddJob* r = daemon_->findJob(toSendId);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->job()->heldToSend());
  EXPECT_STREQ(r->job()->transferTarget().c_str(), "c2n2");
  r->rel_jobRef("test");
  r = daemon_->findJob(receivedId);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->job()->holderHost().c_str(), "node1");
  r->rel_jobRef("test");
  daemon_->queueDoor().withJobQueue("test", [](JobQueue& q) {
    EXPECT_EQ(q.hasReceipt("t8"), 1);
    EXPECT_EQ(q.hasReceipt("t9"), 0) << "swept at start-up though its job is queued";
    return 0;
  });
  EXPECT_GT(daemon_->lastReceiptSweep(), 0);
}

TEST_F(RecoveryTest, TheCleanUpRemovesOnlyJobFilesOfNoQueuedJob) {
  store({makeJob(1, {STATE_IDLE})});
  struct Case {
    const char* name;
    bool kept;
  };
  const Case cases[] = {
      {"job000001.ickpt.0", true},    {"job000001.ckpt.2", true},       {"job000001.jcf", true},
      {"job000077.ickpt.0", false},   {"job000077.ckpt.1", false},      {"job000077.jcf", false},
      {"job000001.ickpt.1.tmp", false}, {"job000001.jcf.tmp", false},  {"job000077.ckpt.3.tmp", false},
      {"job_queue_in.dir", true},     {"job_queue_in.pag", true},       {"job_queue_out.dir", true},
      {"job_queue_out.pag", true},    {"job_queue.dir.tmp", true},
      {"jobnotes", true},             {"job000001.ickpt.x", true},      {"job000077.jcf.old", true},
      {"ckpt_file_list", true},
  };
  for (const Case& c : cases) touch(c.name);
  recover();
  for (const Case& c : cases) EXPECT_EQ(exists(c.name), c.kept) << c.name;
  EXPECT_TRUE(exists("job_queue.dir"));
  EXPECT_TRUE(exists("job_queue.pag"));
  // The open queue's write-ahead log holds commits not yet in the database.
  EXPECT_TRUE(exists("job_queue.pag-wal"));
  EXPECT_TRUE(exists("reservation_queue.dir"));
}

TEST_F(RecoveryTest, EmptyQueuesRecoverNothing) {
  recover();
  EXPECT_EQ(daemon_->jobCount(), 0);
  EXPECT_EQ(daemon_->stepCount(), 0);
  EXPECT_EQ(daemon_->reservationCount(), 0);
  EXPECT_EQ(daemon_->createCluster(), 1);
  EXPECT_EQ(daemon_->createCluster(), 2);
  EXPECT_GE(daemon_->createRid(), 1);
}

TEST_F(RecoveryTest, QueueCallsAfterTheDoorClosedFailWithEshutdown) {
  recover();
  daemon_->queueDoor().closeJobQueue("test");
  daemon_->queueDoor().closeReservationQueue("test");
  errno = 0;
  EXPECT_EQ(daemon_->createCluster(), -1);
  EXPECT_EQ(errno, ESHUTDOWN);
  EXPECT_EQ(daemon_->createRid(), -1);
}

}  // namespace
