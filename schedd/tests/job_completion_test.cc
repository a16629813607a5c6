// A whole interactive job completed for its API client, in process: who
// may complete which job, each step's handling under its lock, a second
// completion refused; JobCheck's exact submission time; the heartbeat's
// widening rhythm on a manual clock and the job queue timer's arithmetic.
#include <gtest/gtest.h>

#include <vector>

#include "schedd/schedd_timers.h"
#include "schedd/tests/step_test_support.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/model/credential.h"
#include "vdapi/sync/clock.h"

namespace {

using step_test::StepTest;

// Builds an authenticated peer inside the cluster. The tests use a default-constructed
// PeerIdentity for the unauthenticated one.
vd::PeerIdentity peerOf(const char* user, uid_t uid) {
  vd::PeerIdentity p;
  p.method = vd::PeerMethod::kMunge;
  p.uid = uid;
  p.user = user;
  p.in_cluster = true;
  return p;
}

class CompletionTest : public StepTest {
 protected:
  // An interactive job of vdtest1 (uid 1001) submitted at 1700000000.
  ScheddStep* interactive(int number, int state, std::vector<const char*> machines, int status, int api = 1) {
    ScheddStep* s = addStep(number, state, machines, status, MODE_SERIAL, true, api);
    Job* j = s->step()->job();
    j->setQueueTime(1700000000);
    Credential* c = new Credential();
    // The same user and uid as owner_, which is what makes owner_ the owner of each job built
    // here.
    c->setIdentity(string("vdtest1"), 1001, string("vdtest1"), 1001);
    j->setCredential(c);
    return s;
  }
  int complete(int number, long when, const vd::PeerIdentity* who) {
    // The id names the job, not a step: number 1 gives "node1.1", while its step is "node1.1.0".
    string id = string("node1.") + string(number);
    return daemon_->completeJobCommand(id, when, who);
  }
  vd::PeerIdentity owner_ = peerOf("vdtest1", 1001);
};

TEST_F(CompletionTest, TheOwnerCompletesARunningStepOnEachOfItsMachinesOnce) {
  ScheddStep* s = interactive(1, STATE_RUNNING, {"m1", "m2"}, Status::RUNNING);
  EXPECT_EQ(complete(1, 1700000000, &owner_), 0);
  EXPECT_EQ(s->step()->state(), STATE_COMPLETE_PENDING);
  std::vector<int> orders = daemon_->orderCommands();
  // One order for m1 and one for m2.
  EXPECT_EQ(orders, (std::vector<int>{89, 89}));
  // The second is refused and sends nothing more.
  EXPECT_EQ(complete(1, 0, &owner_), -1);
  // The caught orders are not cleared between the two calls, so a count of 2 means that the
  // refused call added none.
  EXPECT_EQ(daemon_->orderCommands().size(), 2u);
}

TEST_F(CompletionTest, OnlyTheOwnerOrAnAdministratorCompletesOnlyAnInteractiveJobOfItsTime) {
  vd::PeerIdentity other = peerOf("vdtest2", 1002);
  vd::PeerIdentity root = peerOf("root", 0);
  vd::PeerIdentity nobody;
  struct Case {
    const char* name;
    int api;
    long when;
    const vd::PeerIdentity* who;
    int expected;
  };
  // Each refused row differs from the accepted last row in one field only, so its refusal has a
  // single cause.
  const Case kCases[] = {
      {"another user", 1, 0, &other, -1},
      {"an unauthenticated peer", 1, 0, &nobody, -1},
      {"a batch job", 0, 0, &owner_, -1},
      {"another submission time", 1, 1700000001, &owner_, -1},
      {"an administrator", 1, 1700000000, &root, 0},
      {"the daemon itself", 1, 0, nullptr, 0},
      {"any time is 0", 1, 0, &owner_, 0},
  };
  // Every row gets a job of its own, node1.10 to node1.16, so a step completed by one row cannot
  // affect the next.
  int number = 10;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScheddStep* s = interactive(number, STATE_RUNNING, {"m1"}, Status::RUNNING, c.api);
    // Drops the orders of earlier rows; without this the check for no orders would see theirs.
    daemon_->clearCaught();
    EXPECT_EQ(complete(number, c.when, c.who), c.expected);
    if (c.expected < 0) {
      EXPECT_EQ(s->step()->state(), STATE_RUNNING);
      EXPECT_TRUE(daemon_->orderCommands().empty());
    } else {
      EXPECT_EQ(s->step()->state(), STATE_COMPLETE_PENDING);
    }
    number++;
  }
  string unknown("node1.99");
  EXPECT_EQ(daemon_->completeJobCommand(unknown, 0, &owner_), -1);
}

TEST_F(CompletionTest, FinalStepsKeepTheirStateAndTheirUncountedEndsEndTheJob) {
  // An interactive step's end is not counted before its job completes.
  interactive(2, STATE_REMOVED, {}, Status::IDLE);
  EXPECT_TRUE(daemon_->ended.empty());
  EXPECT_EQ(complete(2, 0, &owner_), 0);
  EXPECT_EQ(daemon_->ended, (std::vector<std::string>{"node1.2"}));
  // findStep() hands back the step with a reference held, which rel_stepRef() gives back under the
  // same label. The null check comes first because the step is used right after it.
  ScheddStep* s = daemon_->findStep(string("node1.2.0"), "test");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->step()->state(), STATE_REMOVED);
  s->rel_stepRef("test");
}

TEST_F(CompletionTest, AnIdleStepGoesToRemovedAtOnce) {
  // The step has no machines to wait for, so it skips the pending state that a running step
  // enters, and the job ends within the same call.
  ScheddStep* s = interactive(3, STATE_IDLE, {}, Status::IDLE);
  EXPECT_EQ(complete(3, 0, &owner_), 0);
  EXPECT_EQ(s->step()->state(), STATE_REMOVED);
  EXPECT_EQ(daemon_->ended, (std::vector<std::string>{"node1.3"}));
}

TEST_F(CompletionTest, JobCheckAnswersZeroOnlyForTheExactSubmissionTimeToTheOwnerOrAnAdministrator) {
  interactive(4, STATE_RUNNING, {"m1"}, Status::RUNNING);
  string id("node1.4"), unknown("node1.98");
  vd::PeerIdentity other = peerOf("vdtest2", 1002);
  vd::PeerIdentity root = peerOf("root", 0);
  vd::PeerIdentity nobody;
  EXPECT_EQ(daemon_->jobCheckCommand(id, 1700000000, &owner_), 0);
  EXPECT_EQ(daemon_->jobCheckCommand(id, 1700000000, &root), 0);
  // Here 0 is not a wildcard: completeJobCommand() takes it as any time, but this check wants the
  // exact submission time.
  EXPECT_EQ(daemon_->jobCheckCommand(id, 0, &owner_), -1);
  EXPECT_EQ(daemon_->jobCheckCommand(id, 1700000001, &owner_), -1);
  EXPECT_EQ(daemon_->jobCheckCommand(unknown, 1700000000, &owner_), -1);
  EXPECT_EQ(daemon_->jobCheckCommand(id, 1700000000, &other), -1);
  EXPECT_EQ(daemon_->jobCheckCommand(id, 1700000000, &nobody), -1);
}

// A heartbeat whose listener always answers, counting its checks.
class CountingHeartbeat : public HeartbeatTimer {
 public:
  using HeartbeatTimer::HeartbeatTimer;
  // The timer is stopped and waited for here, in the derived destructor, because a running
  // attempt() appends to the vector `at`, which is destroyed as soon as this body ends.
  ~CountingHeartbeat() override {
    update_interval(0);
    wait_till_inactive();
  }
  int attempt() override {
    at.push_back(vd::Clock::monotonic());
    return 1;
  }
  std::vector<long long> at;
};

TEST_F(CompletionTest, TheHeartbeatWidensFromOneMinuteToTenMinutes) {
  vd::ManualClock clock;
  // Declared after the clock, so it is destroyed before it.
  CountingHeartbeat hb(string("node1.5"), 1700000000, string("node1"), 9999);
  hb.update_interval(60000);
  long long start = vd::Clock::monotonic();
  // The expected rhythm is 14 gaps of 1 minute, 15 of 2 and 12 of 5, which is 14 + 30 + 60 = 104
  // minutes. The 30 minutes after that leave room for three gaps of 10, hence at least 14 + 15 +
  // 12 + 3 = 44 checks.
  for (int minute = 0; minute < 104 + 30; minute++) clock.advance(60000);
  // Stopped before the vector is read, so no check can append to it meanwhile.
  hb.update_interval(0);
  hb.wait_till_inactive();
  // This must be an ASSERT: the loops below index gaps up to 40 without looking at its size.
  ASSERT_GE(hb.at.size(), 44u);
  std::vector<long long> gaps;
  long long last = start;
  for (long long t : hb.at) {
    // Milliseconds become whole minutes, the remainder dropped. The first gap is measured from the
    // start of the timer, not from an earlier check.
    gaps.push_back((t - last) / 60000);
    last = t;
  }
  for (size_t i = 0; i < 14; i++) EXPECT_EQ(gaps[i], 1) << i;
  for (size_t i = 14; i < 29; i++) EXPECT_EQ(gaps[i], 2) << i;
  for (size_t i = 29; i < 41; i++) EXPECT_EQ(gaps[i], 5) << i;
  for (size_t i = 41; i < gaps.size(); i++) EXPECT_EQ(gaps[i], 10) << i;
}

TEST(JobQueueTimerPlan, CompressesAndAdaptsItsIntervalByTheWaste) {
  struct Case {
    const char* name;
    int interval, threshold, efficiency, size;
    bool compress;
    int next;
  };
  // Waste is 100 less the efficiency. With threshold 50, an efficiency of 20 wastes 80, so the
  // file is compressed and 43200000 ms becomes 28800000. An efficiency of 90 wastes 10, under half
  // the threshold, so the interval grows to 64800000. At 70 the waste of 30 lies between 25 and 50
  // and nothing changes. For the row at the lower limit, two thirds of 3792592 would be about
  // 2528395, so it is raised to 3600000.
  const Case kCases[] = {
      {"40 % live, large: compressed, interval kept", 43200000, 50, 40, 100000, true, 43200000},
      {"20 % live: compressed, interval two thirds", 43200000, 50, 20, 100000, true, 28800000},
      {"never below an hour", 3792592, 50, 20, 100000, true, 3600000},
      {"a small file is never compressed", 43200000, 50, 10, 20000, false, 43200000},
      {"little waste: half as long again", 43200000, 50, 90, 100000, false, 64800000},
      {"the largest int at most", 1431655764, 50, 90, 100000, false, 2147483647},
      {"waste between a half and all of the threshold", 43200000, 50, 70, 100000, false, 43200000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    JobQueueTimer::Plan p = JobQueueTimer::plan(c.interval, c.threshold, c.efficiency, c.size);
    EXPECT_EQ(p.compress, c.compress);
    EXPECT_EQ(p.interval, c.next);
  }
  // The constructor holds the threshold within 10 to 90; a value inside that range is kept.
  EXPECT_EQ(JobQueueTimer(5).threshold(), 10);
  EXPECT_EQ(JobQueueTimer(95).threshold(), 90);
  EXPECT_EQ(JobQueueTimer(50).threshold(), 50);
}

// The timer's pass on a real job queue file: with 1,800 of 2,000 stored
// jobs gone, it compresses the file, which shrinks.
TEST_F(CompletionTest, TheJobQueueTimerCompactsARealFileWhoseJobsMostlyLeft) {
  std::vector<LmJob*> jobs;
  for (int n = 1; n <= 2000; n++) {
    LmJob* j = new LmJob();
    j->setNumber(n);
    j->setScheddHost("node1");
    j->setQueueKey(n);
    j->setName(string("a job with a name long enough to take some room"));
    JobStep* s = new JobStep();
    s->setId(string("node1.") + string(n) + ".0");
    j->stepList().addStep(s);
    s->setJob(j);
    // The queue is reached only inside the callback, whose result withJobQueue() passes back, so
    // the ASSERT sees the result of store() itself.
    ASSERT_EQ(daemon_->queueDoor().withJobQueue("test", [&](JobQueue& q) { return q.store(*j, 1); }), 0);
    jobs.push_back(j);
  }
  // The index starts at 0 while the numbers start at 1, so this removes jobs 1 to 1800 and leaves
  // 1801 to 2000 stored.
  for (int n = 0; n < 1800; n++) {
    ASSERT_EQ(daemon_->queueDoor().withJobQueue("test", [&](JobQueue& q) { return q.terminate(*jobs[n]); }), 0);
  }
  // Deleted only now because terminate() above still needed the objects. The pass below works on
  // the stored records.
  for (LmJob* j : jobs) delete j;
  auto figures = [&](int* size, int* efficiency) {
    // Both figures are read in one callback, so they describe the same state of the file.
    daemon_->queueDoor().withJobQueue("test", [&](JobQueue& q) {
      *size = q.fileSize();
      *efficiency = q.efficiency();
      return 0;
    });
  };
  int before = 0, wasteBefore = 0;
  figures(&before, &wasteBefore);
  // Makes sure the file really meets the rule for compression before the timer runs; otherwise a
  // file that did not shrink would say nothing about the timer.
  ASSERT_TRUE(JobQueueTimer::plan(43200000, 50, wasteBefore, before).compress)
      << "efficiency " << wasteBefore << " size " << before;
  JobQueueTimer timer(50);
  timer.update_interval(43200000);
  // Called directly, so the test need not wait out the interval of 43200000 ms, which is 12 hours.
  timer.IntervalAction();
  int after = 0, efficiency = 0;
  figures(&after, &efficiency);
  EXPECT_LT(after, before);
  EXPECT_GT(efficiency, wasteBefore);
}

}  // namespace
