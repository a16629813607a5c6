// The purge's records and trees, in process: when a job leaves the trees,
// how steps that had ended before the purge count, duplicates, the
// reference counts, and the machines' step queues.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/purge_schedd/purge_records.h"
#include "commands/purge_schedd/purge_trees.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine_resources.h"
#include "vdapi/model/step_list.h"

namespace {

constexpr const char* kFn = "test";

// A job of node2 with one PurgeStep per state in `states`, step i running
// on `machine` when it is given.
Job* jobOf(int number, const std::vector<int>& states, VdMachine* machine = nullptr) {
  Job* job = new Job();
  job->setScheddHost(string("node2"));
  job->setNumber(number);
  for (size_t i = 0; i < states.size(); ++i) {
    auto* s = static_cast<PurgeStep*>(PurgeStep::createPurgeStep());
    s->setNumber(static_cast<int>(i));
    s->setId(string(("node2." + std::to_string(number) + "." + std::to_string(i)).c_str()));
    s->setState(states[i]);
    if (machine) s->machineList().addMachine(machine, new Status());
    job->stepList().addStep(s);
  }
  return job;
}

bool inJobTree(PurgeTrees& trees, const char* id) {
  PurgeJob* j = trees.findJob(string(id), kFn);
  if (j) j->rel_ref(kFn);
  return j != nullptr;
}

// Removes step `id` as the purge does, under its write lock.
void removeStep(PurgeTrees& trees, const char* id) {
  PurgeStep* s = trees.findStep(string(id), kFn);
  ASSERT_NE(s, nullptr) << id;
  Step::lockStep(s);
  trees.requeueStep(s, purge::kStepRemoved);
  Step::unlockStep(s);
  s->rel_ref(kFn);
}

TEST(PurgeTrees, AJobLeavesAtItsLastRemovedStepAndItsStepsLiveOnWhileHeld) {
  PurgeTrees trees;
  trees.insertJob(jobOf(7, {4, 4, 4}));
  ASSERT_EQ(trees.jobCount(), 1);
  ASSERT_EQ(trees.stepCount(), 3);
  // The purge's own list holds each step until the report.
  std::vector<PurgeStep*> held = trees.collectSteps(kFn);
  ASSERT_EQ(held.size(), 3u);
  removeStep(trees, "node2.7.0");
  removeStep(trees, "node2.7.1");
  EXPECT_TRUE(inJobTree(trees, "node2.7"));
  EXPECT_EQ(trees.stepCount(), 3);
  removeStep(trees, "node2.7.2");
  EXPECT_FALSE(inJobTree(trees, "node2.7"));
  EXPECT_EQ(trees.stepCount(), 0);
  // The steps, their job and its PurgeJob go with the last reference.
  for (PurgeStep* s : held) {
    EXPECT_EQ(s->state(), purge::kStepRemoved);
    ASSERT_NE(s->purgeJob(), nullptr);
    EXPECT_EQ(s->purgeJob()->endedSteps(), 3);
    EXPECT_STREQ(s->job()->id().c_str(), "node2.7");
    s->rel_ref(kFn);
  }
}

TEST(PurgeTrees, AStepThatHadEndedCountsOnceAndTheJobLeavesAtItsLastOpenStep) {
  for (int ended : {purge::kStepCompleted, purge::kStepRemoved, purge::kStepNotRun}) {
    SCOPED_TRACE(ended);
    PurgeTrees trees;
    trees.insertJob(jobOf(3, {ended, 4}));
    PurgeStep* done = trees.findStep(string("node2.3.0"), kFn);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->purgeJob()->endedSteps(), 1);
    // Told again (as a forced removal would), it is not counted again.
    Step::lockStep(done);
    trees.enqueueStep(done);
    Step::unlockStep(done);
    EXPECT_EQ(done->purgeJob()->endedSteps(), 1);
    done->rel_ref(kFn);
    EXPECT_TRUE(inJobTree(trees, "node2.3"));
    removeStep(trees, "node2.3.1");
    EXPECT_FALSE(inJobTree(trees, "node2.3"));
    EXPECT_EQ(trees.stepCount(), 0);
  }
}

TEST(PurgeTrees, AJobWhoseStepsHadAllEndedLeavesAsItEnters) {
  PurgeTrees trees;
  trees.insertJob(jobOf(4, {purge::kStepCompleted, purge::kStepNotRun}));
  EXPECT_EQ(trees.jobCount(), 0);
  EXPECT_EQ(trees.stepCount(), 0);
}

TEST(PurgeTrees, DuplicateJobsAndStepsChangeNothing) {
  PurgeTrees trees;
  trees.insertJob(jobOf(5, {4, 4}));
  PurgeStep* first = trees.findStep(string("node2.5.0"), kFn);
  ASSERT_NE(first, nullptr);
  const int refs = first->display_ref();
  // The same job again: refused, deleted, the tree as it was.
  trees.insertJob(jobOf(5, {4, 4, 4}));
  EXPECT_EQ(trees.jobCount(), 1);
  EXPECT_EQ(trees.stepCount(), 2);
  EXPECT_EQ(first->display_ref(), refs);
  // Another job carrying a step id the tree holds: the job enters, the
  // step does not, and the step in the tree is untouched.
  Job* other = jobOf(6, {4});
  auto* clash = static_cast<PurgeStep*>(PurgeStep::createPurgeStep());
  clash->setId(string("node2.5.0"));
  clash->setNumber(1);
  other->stepList().addStep(clash);
  trees.insertJob(other);
  EXPECT_EQ(trees.jobCount(), 2);
  EXPECT_EQ(trees.stepCount(), 3);
  PurgeStep* again = trees.findStep(string("node2.5.0"), kFn);
  EXPECT_EQ(again, first);
  EXPECT_EQ(clash->purgeJob(), nullptr);
  if (again) again->rel_ref(kFn);
  EXPECT_EQ(first->display_ref(), refs);
  first->rel_ref(kFn);
  trees.clear();
  EXPECT_EQ(trees.jobCount(), 0);
  EXPECT_EQ(trees.stepCount(), 0);
}

TEST(PurgeTrees, StepsComeInByteOrderOfTheirIds) {
  PurgeTrees trees;
  for (int n : {9, 10, 2}) trees.insertJob(jobOf(n, {4}));
  std::vector<std::string> ids;
  for (PurgeStep* s : trees.collectSteps(kFn)) {
    ids.push_back(s->id().c_str());
    s->rel_ref(kFn);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"node2.10.0", "node2.2.0", "node2.9.0"}));
  trees.clear();
}

// A machine as the index holds one: with a reference that outlives the
// test's lists.
struct Held {
  explicit Held(const char* name) : m(new PurgeMachine(string(name))) { m->get_ref(nullptr); }
  ~Held() { m->rel_ref(nullptr); }
  PurgeMachine* m;
};

TEST(PurgeMachineQueue, OnlyAnOutstandingOrderQueuesTheStep) {
  Held held("node3");
  PurgeMachine& machine = *held.m;
  PurgeTrees trees;
  trees.insertJob(jobOf(8, {4}, &machine));
  PurgeStep* s = trees.findStep(string("node2.8.0"), kFn);
  ASSERT_NE(s, nullptr);
  const int refs = s->display_ref();
  Step::lockStep(s);
  EXPECT_EQ(s->enqueueStep(&machine, Status::REMOVED), Status::REMOVED);
  EXPECT_EQ(machine.queuedSteps(), 0);
  EXPECT_EQ(s->display_ref(), refs);
  EXPECT_EQ(s->requeueStep(&machine, Status::PENDING), Status::PENDING);
  EXPECT_EQ(machine.queuedSteps(), 1);
  EXPECT_EQ(s->display_ref(), refs + 1);  // the queue's
  EXPECT_EQ(s->requeueStep(&machine, Status::REMOVED), Status::REMOVED);
  EXPECT_EQ(machine.queuedSteps(), 0);
  EXPECT_EQ(s->display_ref(), refs);
  Held stranger("node4");
  EXPECT_EQ(s->enqueueStep(stranger.m, Status::PENDING), -1);
  EXPECT_EQ(stranger.m->queuedSteps(), 0);
  Step::unlockStep(s);
  s->rel_ref(kFn);
  trees.clear();
}

// A step id's host is everything before its last two numbers, compared
// whole: a bare prefix would take node22's and node2x's steps for node2's.
TEST(PurgeMachineRunClasses, OnlyTheTargetsStepIdsAreTaken) {
  Held held("node3");
  auto* policy = new VdRunpolicy();
  auto* small = new VdRunclass();
  small->name() = "small";
  for (const char* id : {"node2.12.0", "node22.5.0", "node2x.3.0", "node2.7", "node2.a.1", "node2.13.10"})
    small->stepIds().insert(string(id));
  policy->runClasses().append(small);
  held.m->setCurrentRunpolicy(policy);
  Vector<string> ids(0, 5);
  held.m->getTargetStepIds(string("node2"), ids);
  std::vector<std::string> got;
  for (int i = 0; i < ids.size(); ++i) got.push_back(ids[i].c_str());
  EXPECT_EQ(got, (std::vector<std::string>{"12.0", "13.10"}));
}

TEST(PurgeJobDeathTest, AReleaseBelowZeroAborts) {
  EXPECT_DEATH(
      {
        // Never taken: the first release would make the count -1.
        auto* j = new PurgeJob(jobOf(11, {4}));
        j->rel_ref(kFn);
      },
      "released more often than taken");
}

}  // namespace
