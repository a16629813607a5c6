// The job and step trees and the records, in process: entering, refusing,
// finding and deleting jobs and steps, the references every result
// carries, the step counters, and many threads at once.
#include <gtest/gtest.h>

#include <thread>

#include "schedd/schedd_machine.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/machine_usage.h"
#include "vdapi/model/usage.h"
#include "schedd/tests/schedd_test_support.h"
#include "vdapi/framework/config_lock.h"

namespace {

using schedd_test::DaemonTest;
using schedd_test::makeJob;

// Adds nothing to DaemonTest but a suite name for these cases. The tests enter jobs through
// daemon_, look them up by id and compare counts and references before and after. A job or step
// that findJob or findStep hands out carries a reference, which the test gives back with
// rel_jobRef or rel_stepRef before it ends.
class TreesTest : public DaemonTest {};

TEST_F(TreesTest, DuplicateJobIsRefusedAndTheExistingCountStays) {
  ASSERT_EQ(daemon_->insertJob(makeJob(1, {STATE_IDLE}), 0), 0);
  string id("node1.1");
  ScheddJob* existing = daemon_->findJob(id);
  ASSERT_NE(existing, nullptr);
  // Read while the test holds its own reference, so an equal count after the refused insert shows
  // that the refusal neither keeps nor drops one on the existing job.
  int before = existing->display_ref();
  LmJob* dup = makeJob(1, {STATE_IDLE});
  // insertJob gives 0 for a job that entered and 1 for one it refused. Both jobs are number 1 and
  // so share the id node1.1.
  EXPECT_EQ(daemon_->insertJob(dup, 0), 1);
  EXPECT_EQ(existing->display_ref(), before);
  EXPECT_EQ(daemon_->jobCount(), 1);
  EXPECT_EQ(daemon_->stepCount(), 1);
  existing->rel_jobRef("test");
  delete dup;  // still the caller's
}

TEST_F(TreesTest, NullJobIsRefusedAndAJobWithoutStepsEnters) {
  EXPECT_EQ(daemon_->insertJob(nullptr, 0), 1);
  // An empty step list is no reason to refuse: the job counts in jobCount and adds nothing to
  // stepCount. The count of 1 below also shows that the null job left nothing behind.
  EXPECT_EQ(daemon_->insertJob(makeJob(2, {}), 0), 0);
  EXPECT_EQ(daemon_->jobCount(), 1);
  EXPECT_EQ(daemon_->stepCount(), 0);
}

TEST_F(TreesTest, CollidingStepLeavesNoTraceAndTheDaemonRunsOn) {
  ASSERT_EQ(daemon_->insertJob(makeJob(3, {STATE_IDLE}), 0), 0);
  // Job 4 carries a step with job 3's step id.
  LmJob* bad = makeJob(4, {STATE_IDLE, STATE_IDLE});
  // The cursor starts at null, firstStep puts it on the first step and nextStep moves it on. So
  // the clash sits on the second step, behind one with a good id, and the refusal has to cover a
  // job that is only partly at fault.
  UiLink<JobStep>* c = nullptr;
  bad->firstStep(c);
  bad->nextStep(c)->setId("node1.3.0");
  EXPECT_EQ(daemon_->insertJob(bad, 0), 1);
  EXPECT_EQ(daemon_->jobCount(), 1);
  EXPECT_EQ(daemon_->stepCount(), 1);
  // The one idle step is job 3's. Had either of job 4's two idle steps been counted and not taken
  // back, this would be 2 or 3.
  EXPECT_EQ(daemon_->counter(kCountIdle), 1);
  string id("node1.4");
  EXPECT_EQ(daemon_->findJob(id), nullptr);
  delete bad;
}

TEST_F(TreesTest, DeletingAJobNotInTheTreeDeletesTheObjectOnly) {
  ASSERT_EQ(daemon_->insertJob(makeJob(5, {STATE_IDLE}), 0), 0);
  daemon_->deleteJob(makeJob(6, {STATE_IDLE}));  // freed; the sanitizer checks
  // Both counts stand for job 5. Taking the stranger, job 6, off them would leave 0.
  EXPECT_EQ(daemon_->jobCount(), 1);
  EXPECT_EQ(daemon_->stepCount(), 1);
}

TEST_F(TreesTest, EveryLookupResultCarriesOneReference) {
  LmJob* j = makeJob(7, {STATE_IDLE});
  ASSERT_EQ(daemon_->insertJob(j, 0), 0);
  ScheddStep* s = daemon_->findStep(string("node1.7.0"), "test");
  ASSERT_NE(s, nullptr);
  // Includes the reference of the first lookup. The second lookup must return the same record and
  // add exactly one, which is given back at once, so held is the right figure again for the
  // getStep check.
  int held = s->display_ref();
  ScheddStep* again = daemon_->findStep(string("node1.7.0"), "test");
  EXPECT_EQ(again, s);
  EXPECT_EQ(s->display_ref(), held + 1);
  again->rel_stepRef("test");
  EXPECT_EQ(daemon_->findStep(string("node1.7.9"), "test"), nullptr);
  // getStep of a step already entered returns it without a reference.
  UiLink<JobStep>* c = nullptr;
  EXPECT_EQ(daemon_->getStep(j->firstStep(c), "test"), s);
  // A reference added by getStep would never be given back, as the test releases only the one from
  // its first findStep.
  EXPECT_EQ(s->display_ref(), held);
  s->rel_stepRef("test");
  string id("node1.7");
  ScheddJob* sj = daemon_->findJob(id);
  ASSERT_NE(sj, nullptr);
  int jobRefs = sj->display_ref();
  ScheddJob* sj2 = daemon_->findJob(id);
  EXPECT_EQ(sj2->display_ref(), jobRefs + 1);
  sj2->rel_jobRef("test");
  sj->rel_jobRef("test");
}

// An entering job takes the credential kept for its owner's identity and
// its own copy goes; a job that leaves does not take the kept one along.
TEST_F(TreesTest, JobsOfOneOwnerShareOneCredentialThatOutlivesEachOfThem) {
  // Each call makes its own Credential, so two jobs can hold the same pointer later only because
  // insertJob exchanged it.
  auto owned = [](int number, const char* user, uid_t uid) {
    LmJob* j = makeJob(number, {STATE_IDLE});
    Credential* c = new Credential();
    c->setIdentity(user, uid, "users", 100);
    j->setCredential(c);
    return j;
  };
  LmJob* first = owned(21, "vdtest1", 1001);
  LmJob* second = owned(22, "vdtest1", 1001);
  LmJob* other = owned(23, "vdtest2", 1002);
  // Taken before the job enters, because entering replaces the credential. Afterwards the pointer
  // is only compared and not followed, since the object behind it is gone by then.
  Credential* secondOwn = second->credential();
  ASSERT_EQ(daemon_->insertJob(first, 0), 0);
  ASSERT_EQ(daemon_->insertJob(second, 0), 0);
  ASSERT_EQ(daemon_->insertJob(other, 0), 0);
  Credential* kept = first->credential();
  EXPECT_TRUE(kept->shared());
  EXPECT_EQ(second->credential(), kept);
  EXPECT_NE(second->credential(), secondOwn);
  EXPECT_NE(other->credential(), kept);
  EXPECT_EQ(other->credential()->userName(), "vdtest2");

  // With these two gone, no job in the trees uses kept, yet it is read again below. Its life must
  // therefore not hang on the jobs that point to it.
  daemon_->deleteJob(first);
  daemon_->deleteJob(second);
  // A later job of the same owner still finds the kept one, whole.
  LmJob* later = owned(24, "vdtest1", 1001);
  ASSERT_EQ(daemon_->insertJob(later, 0), 0);
  EXPECT_EQ(later->credential(), kept);
  EXPECT_EQ(kept->userName(), "vdtest1");
  EXPECT_EQ(kept->uid(), 1001u);
}

TEST_F(TreesTest, JobIdsSortInTextOrder) {
  ASSERT_EQ(daemon_->insertJob(makeJob(9, {STATE_IDLE}), 0), 0);
  ASSERT_EQ(daemon_->insertJob(makeJob(10, {STATE_IDLE}), 0), 0);
  std::vector<std::string> ids = daemon_->jobIds();
  ASSERT_EQ(ids.size(), 2u);
  // The ids compare character by character: after "node1." the '1' of 10 sorts before 9, although
  // job 9 entered first and is the smaller number.
  EXPECT_EQ(ids[0], "node1.10");
  EXPECT_EQ(ids[1], "node1.9");
}

// A new ScheddJob starts with a count of 0. The first record goes 0, 1, 0 and is deleted in the
// ordinary way; the second is released without a get, which would take it to -1 and has to end the
// process.
TEST(ScheddJobDeathTest, ReleaseBelowZeroStopsTheProgram) {
  // In this style the child runs the test program afresh instead of going on from a bare fork,
  // which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ScheddJob* j = new ScheddJob(new LmJob());
        j->get_ref("test");
        j->rel_ref("test");  // deleted at 0
        ScheddJob* k = new ScheddJob(new LmJob());
        k->rel_ref("test");
      },
      "");
}

TEST_F(TreesTest, AStepQueuedTwiceLeavesOncePerDequeue) {
  LmJob* j = makeJob(11, {STATE_RUNNING}, 0, {"node2"}, Status::RUNNING);
  ASSERT_EQ(daemon_->insertJob(j, 0), 0);
  ScheddStep* s = daemon_->findStep(string("node1.11.0"), "test");
  ASSERT_NE(s, nullptr);
  ScheddMachine* m = dynamic_cast<ScheddMachine*>(s->machine(0));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->queuedCount(), 1);  // the machine status Running registered it
  // Already includes the reference of the queue entry made when the job entered, besides the one
  // from findStep. Hence the count goes to refs + 1, back to refs, and ends at refs - 1 once both
  // entries are gone.
  int refs = s->display_ref();
  m->enqueueStep(s);
  EXPECT_EQ(m->queuedCount(), 2);
  EXPECT_EQ(s->display_ref(), refs + 1);
  m->dequeueStep(s);
  EXPECT_EQ(m->queuedCount(), 1);
  EXPECT_EQ(s->display_ref(), refs);
  m->dequeueStep(s);
  EXPECT_EQ(m->queuedCount(), 0);
  m->dequeueStep(s);  // not queued: nothing
  // The third dequeue found no entry and so must release nothing; otherwise this would be refs -
  // 2.
  EXPECT_EQ(s->display_ref(), refs - 1);
  s->rel_stepRef("test");
}

TEST_F(TreesTest, MissingMachineInEnqueueStepChangesNothing) {
  LmJob* j = makeJob(12, {STATE_RUNNING}, 0, {"node2"}, Status::RUNNING);
  ASSERT_EQ(daemon_->insertJob(j, 0), 0);
  ScheddStep* s = daemon_->findStep(string("node1.12.0"), "test");
  ASSERT_NE(s, nullptr);
  int refs = s->display_ref();
  // The step has one machine, at index 0, so both 5 and -1 are out of range. The call gives 0 and
  // takes no reference, as there is no queue that would hold one.
  EXPECT_EQ(s->enqueueStep(5, Status::PENDING), 0);
  EXPECT_EQ(s->enqueueStep(-1, Status::IDLE), 0);
  EXPECT_EQ(s->display_ref(), refs);
  // State 3 (Starting) changes nothing and gives the current state.
  EXPECT_EQ(s->enqueueStep(0, Status::STARTING), Status::RUNNING);
  s->dequeueStep(7);  // a missing machine: nothing
  s->rel_stepRef("test");
}

TEST_F(TreesTest, ReleasingTheLastStepReferenceDeletesTheRecord) {
  // The step lives on the stack and the record only points to it, so deleting the record must
  // leave the step alone.
  JobStep step;
  step.setId("node1.99.0");
  ScheddStep* s = new ScheddStep(&step);
  s->get_stepRef("test");
  EXPECT_EQ(s->rel_stepRef("test"), 0);  // deleted; the sanitizer checks
}

// One row of the counter table: a step entered with this state and hold must bring the counters in
// raised to 1 and leave the others at 0.
struct CountCase {
  int state;
  int hold;
  std::vector<StepCounter> raised;
};

TEST_F(TreesTest, CountersFollowStateAndHoldAndDequeueUndoesThem) {
  // A hold adds kCountHeld on top of the state's own counter, but not everywhere: HOLD_USERSYS on
  // a running step and a user hold on a removed one add nothing. The hold, rejected and vacate
  // pending states raise no counter at all, whatever their hold here.
  const CountCase cases[] = {
      {STATE_RUNNING, HOLD_SYSTEM, {kCountRunning, kCountHeld}},
      {STATE_RUNNING, HOLD_USERSYS, {kCountRunning}},
      {STATE_IDLE, HOLD_USER, {kCountIdle, kCountHeld}},
      {STATE_IDLE, NO_HOLD, {kCountIdle}},
      {STATE_HOLD, HOLD_USER, {}},
      {STATE_PENDING, NO_HOLD, {kCountPending}},
      {STATE_STARTING, HOLD_USER, {kCountStarting, kCountHeld}},
      {STATE_IDLE_15, HOLD_SYSTEM, {kCountIdle15, kCountHeld}},
      {STATE_REMOVE_PENDING, HOLD_USER, {kCountRemovePending, kCountHeld}},
      {STATE_REMOVED, HOLD_USER, {kCountRemoved}},
      {STATE_COMPLETED, NO_HOLD, {kCountCompleted}},
      {STATE_NOT_RUN, NO_HOLD, {kCountNotRun}},
      {STATE_PREEMPTED, NO_HOLD, {kCountPreempted}},
      {STATE_PREEMPT_PENDING, NO_HOLD, {kCountPreemptPending}},
      {STATE_RESUME_PENDING, NO_HOLD, {kCountResumePending}},
      {STATE_REJECTED, NO_HOLD, {}},
      {STATE_VACATE_PENDING, HOLD_USER, {}},
  };
  int number = 100;
  for (const CountCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " hold " << c.hold);
    LmJob* j = makeJob(number++, {c.state}, c.hold);
    ASSERT_EQ(daemon_->insertJob(j, 1), 0);
    for (int k = 0; k < kStepCounterCount; k++) {
      int want = 0;
      // Adds 1 when the counter is listed. For a running step with a system hold, want is 1 at
      // kCountRunning and kCountHeld and 0 elsewhere, so a counter raised by mistake is caught
      // too.
      for (StepCounter r : c.raised) want += r == k;
      EXPECT_EQ(daemon_->counter(static_cast<StepCounter>(k)), want) << "counter " << k;
    }
    ScheddStep* s = daemon_->findStep(j->stepList().count() ? string(j->id()) + ".0" : string(""), "test");
    ASSERT_NE(s, nullptr);
    // Has to come before deleteJob, which leaves the counters as they are. Without it the next row
    // would start from the figures of this one.
    daemon_->dequeueStep(s);
    for (int k = 0; k < kStepCounterCount; k++) EXPECT_EQ(daemon_->counter(static_cast<StepCounter>(k)), 0);
    s->rel_stepRef("test");
    daemon_->deleteJob(j);
  }
}

TEST_F(TreesTest, ManyThreadsInsertFindAndDeleteEndWithEveryCountAtZero) {
  const int kThreads = 8;
  const int kJobs = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kJobs; i++) {
        // Gives each thread its own range of 40 numbers: thread 0 has 1000 to 1039, thread 7 has
        // 1280 to 1319. No id occurs twice, so no insert may be refused.
        int n = 1000 + t * kJobs + i;
        LmJob* j = makeJob(n, {STATE_IDLE, STATE_IDLE});
        // A failed ASSERT returns from the lambda only, so it ends this thread's loop while the
        // other threads run on.
        ASSERT_EQ(daemon_->insertJob(j, 0), 0);
        ScheddStep* s = daemon_->findStep(string(j->id()) + ".1", "test");
        ASSERT_NE(s, nullptr);
        s->rel_stepRef("test");
        // Even i, so 20 of each thread's 40 jobs go and 160 of the 320 stay. Only the thread that
        // made a job deletes it, which keeps j valid up to here.
        if (i % 2 == 0) daemon_->deleteJob(j);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(daemon_->jobCount(), kThreads * kJobs / 2);
  // Deleting a job does not take its steps out of the counters: the state
  // machine does that as they end.
  EXPECT_EQ(daemon_->counter(kCountIdle), kThreads * kJobs * 2);
  // Clears the 160 jobs left and their 320 steps. The idle counter read above was still 640, two
  // for every job that ever entered.
  daemon_->emptyTrees();
  EXPECT_EQ(daemon_->jobCount(), 0);
  EXPECT_EQ(daemon_->stepCount(), 0);
}

TEST_F(TreesTest, ADispatchUsageIsSharedByTheMachineStatusAndTheStepsUsage) {
  LmJob* j = makeJob(13, {STATE_RUNNING}, 0, {"node2"}, Status::RUNNING);
  ASSERT_EQ(daemon_->insertJob(j, 0), 0);
  ScheddStep* s = daemon_->findStep(string("node1.13.0"), "test");
  ASSERT_NE(s, nullptr);
  VdMachine* m = s->machine(0);
  s->initDispatchUsage(m);
  s->initDispatchUsage(m);  // a second dispatch to the same machine
  s->initDispatchUsage(schedd_test::machine("node1"));  // not a machine of the step: nothing
  MachineUsage* u = s->step()->findMachineUsage(m);
  // Two calls for the step's own machine make two entries; the call for node1 adds none.
  ASSERT_EQ(u->dispatchUsages().size(), 2u);
  // The status points to the latest dispatch. It gave up its reference on the first one when the
  // second came, which leaves that with 1, from the usage record alone.
  EXPECT_EQ(s->machineStatus(0)->dispatchUsage(), u->dispatchUsages()[1]);
  EXPECT_EQ(u->dispatchUsages()[1]->display_ref(), 2);  // the status and the usage record
  EXPECT_EQ(u->dispatchUsages()[0]->display_ref(), 1);
  EXPECT_EQ(s->step()->findMachineUsage(m), u);
  s->rel_stepRef("test");
}

TEST_F(TreesTest, SwitchTableIndexCountsUpFromZero) {
  // The call itself moves the index on, so the three lines depend on their order and on a daemon
  // that nobody has asked before.
  EXPECT_EQ(daemon_->switchTableIndex(), 0);
  EXPECT_EQ(daemon_->switchTableIndex(), 1);
  EXPECT_EQ(daemon_->switchTableIndex(), 2);
}

}  // namespace
