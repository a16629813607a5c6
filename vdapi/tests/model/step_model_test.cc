// Names of step states and flags from their one table each, the job id
// under its lock, limits, and the step list's bookkeeping.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vdapi/base/names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/model/attrs_job.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/tests/log/log_test_support.h"
#include "vdapi/tests/model/wire_test_support.h"

namespace {

// A name belongs to exactly one bit. The rows with a null name are a bit without a name (0x20),
// two named bits together (0x3) and no bit at all (0); for these the function returns a null
// pointer, so callers have to check before printing.
TEST(StepNames, FlagNamesComeFromOneTableInBitOrder) {
  const struct {
    unsigned bit;
    const char* name;
  } kBits[] = {
      {0x1, "STEP_REJECTED"},          {0x2, "MOVE_JOB_HOLD"},        {0x4, "ORDERED"},
      {0x8, "SYSTEM_HOLD"},            {0x10, "USER_HOLD"},           {0x20, nullptr},
      {0x40, "CPU_LIMIT_USER"},        {0x800, "STACK_LIMIT_USER"},   {0x1000, "BULKXFER"},
      {0x8000, "JOB_PVM3"},            {0x20000, "NO_ALLOCATE"},      {0x200000, "SYSPRIO_FIXED"},
      {0x800000, "CREDENTIALS_CAPTURED_OLD"}, {0x1000000, "NODE_USAGE_SHARED"},
      {0x80000000u, "MAX_STEPS_SCHEDULED"},   {0x3, nullptr},         {0, nullptr},
  };
  for (const auto& c : kBits) {
    const char* got = vd::stepFlagName(c.bit);
    if (c.name == nullptr) {
      EXPECT_EQ(got, nullptr) << c.bit;
    } else {
      EXPECT_STREQ(got, c.name) << c.bit;
    }
  }
  // 0x80000031 is 0x1 + 0x10 + 0x20 + 0x80000000. The bit 0x20 has no name and is skipped without
  // leaving a gap, the names come out from the lowest bit up, and the separator follows every
  // name, the last one included.
  EXPECT_STREQ(vd::stepFlagNames(0x80000031u, "|").c_str(), "STEP_REJECTED|USER_HOLD|MAX_STEPS_SCHEDULED|");
}

TEST(StepNames, StateNamesAreTheLibraryTable) {
  const struct {
    int state;
    const char* name;
  } kStates[] = {{STATE_IDLE, "Idle"}, {STATE_RUNNING, "Running"}, {STATE_NOT_RUN, "Not Run"},
                 {STATE_RESUME_PENDING, "Resume Pending"}, {23, "Unknown"}, {-1, "Unknown"}};
  JobStep s;
  for (const auto& c : kStates) {
    EXPECT_STREQ(Step::stateName(c.state), c.name) << c.state;
    // The static member and the free function must agree for every row, including the two numbers
    // outside the table, 23 and -1, which give "Unknown" and not a null pointer.
    EXPECT_STREQ(Step::stateName(c.state), vd::stepStateName(c.state));
  }
  // Two changes are made because prevState is the state before the latest one: after PENDING and
  // then RUNNING it has to be PENDING.
  s.setState(STATE_PENDING);
  s.setState(STATE_RUNNING);
  EXPECT_STREQ(s.stateName(), "Running");
  EXPECT_EQ(s.prevState(), STATE_PENDING);
}

// setFlags replaces the whole word and does not add to it: after USER_HOLD is set, the hold from
// MOVE_JOB_HOLD is gone and systemHeld is false again. MOVE_JOB_HOLD counts as a system hold,
// while CREDENTIALS_CAPTURED_OLD counts as no hold.
TEST(StepNames, HoldsReadTheFlagWordNotTheListingWord) {
  JobStep s;
  s.setFlags(CREDENTIALS_CAPTURED_OLD);
  EXPECT_FALSE(s.userHeld() || s.systemHeld());
  s.setFlags(MOVE_JOB_HOLD);
  EXPECT_TRUE(s.systemHeld());
  s.setFlags(USER_HOLD);
  EXPECT_TRUE(s.userHeld());
  EXPECT_FALSE(s.systemHeld());
}

// The names a job dump prints, one table per enumeration, every value and
// one outside it.
TEST(StepNames, EnumerationNamesForDumps) {
  // Each row carries the function to call, so one loop can check all the tables. The value outside
  // a table gives "UNKNOWN" except for ckptExecDirSrcName, where both 0 and 7 give "NOT_SET".
  const struct {
    const char* (*name)(int);
    int code;
    const char* want;
  } kCases[] = {
      {vd::stepModeName, MODE_SERIAL, "SERIAL"},      {vd::stepModeName, MODE_PARALLEL, "PARALLEL"},
      {vd::stepModeName, MODE_PVM, "PVM"},            {vd::stepModeName, MODE_NQS, "NQS"},
      {vd::stepModeName, MODE_SKY_LOOM, "SKYLOOM"},   {vd::stepModeName, 5, "UNKNOWN"},
      {vd::stepSharingName, SHARED, "SHARED"},        {vd::stepSharingName, SHARED_STEP, "SHARED_STEP"},
      {vd::stepSharingName, NOT_SHARED_STEP, "NOT_SHARED_STEP"},
      {vd::stepSharingName, NOT_SHARED, "NOT_SHARED"},
      {vd::stepSharingName, SLICE_NOT_SHARED, "SLICE_NOT_SHARED"}, {vd::stepSharingName, -1, "UNKNOWN"},
      {vd::parallelTypeName, 0, "UNSPECIFIED"},       {vd::parallelTypeName, 1, "MASTER"},
      {vd::parallelTypeName, 2, "PARALLEL"},          {vd::parallelTypeName, 3, "UNKNOWN"},
      {vd::checkpointName, CKPT_USER_INITIATED, "USER_INITIATED"},
      {vd::checkpointName, CKPT_SYSTEM_INITIATED, "SYSTEM_INITIATED"},
      {vd::checkpointName, CKPT_NO, "CHECKPOINT_NO"},  {vd::checkpointName, CKPT_YES, "CHECKPOINT_YES"},
      {vd::checkpointName, CKPT_REF, "CHECKPOINT_REF"},
      {vd::checkpointName, CKPT_INTERVAL, "CHECKPOINT_INTERVAL"}, {vd::checkpointName, 6, "UNKNOWN"},
      {vd::ckptExecDirSrcName, CKPT_EXECDIR_FROM_CONFIG, "FROM_CONFIG"},
      {vd::ckptExecDirSrcName, CKPT_EXECDIR_FROM_JOB, "FROM_JOB"},
      {vd::ckptExecDirSrcName, 0, "NOT_SET"},         {vd::ckptExecDirSrcName, 7, "NOT_SET"},
      {vd::stepHoldName, NO_HOLD, "NO_HOLD"},         {vd::stepHoldName, HOLD_USER, "USER_HOLD"},
      {vd::stepHoldName, HOLD_SYSTEM, "SYSTEM_HOLD"}, {vd::stepHoldName, HOLD_USERSYS, "USERSYS_HOLD"},
      {vd::stepHoldName, HOLD_REF, "REF_HOLD"},       {vd::stepHoldName, 5, "UNKNOWN"},
      {vd::notificationName, NOTIFY_ALWAYS, "NOTIFY_ALWAYS"}, {vd::notificationName, NOTIFY_ERROR, "NOTIFY_ERROR"},
      {vd::notificationName, NOTIFY_START, "NOTIFY_START"},   {vd::notificationName, NOTIFY_NEVER, "NOTIFY_NEVER"},
      {vd::notificationName, NOTIFY_COMPLETE, "NOTIFY_COMPLETE"},
      {vd::notificationName, NOTIFY_REF, "NOTIFY_REF"},       {vd::notificationName, 6, "UNKNOWN"},
  };
  for (const auto& c : kCases) EXPECT_STREQ(c.name(c.code), c.want) << c.code;
}

// A fixture of its own, so that the test can install a printer and read back the lock traces.
class JobId : public vd_test::PrinterTest {};

// The id is the host, a dot and the number, so both parts are set before the first thread asks for
// it. The counter is atomic because eight threads raise it at the same time.
TEST_F(JobId, BuiltOnceUnderTheJobidLockWithItsTraces) {
  install(D_LOCKING);
  Job j;
  j.setScheddHost("sched.example.org");
  j.setNumber(42);
  std::vector<std::thread> readers;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; i++) {
    readers.emplace_back([&] {
      if (j.id() == "sched.example.org.42") right++;
    });
  }
  // All threads are joined before the counter and the log are read, so neither can change during
  // the checks. How many threads get as far as the lock depends on timing; for that reason the log
  // is searched for one line of each kind and the lines are not counted.
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(right.load(), 8);
  std::string log = printed();
  EXPECT_NE(log.find("const String& Job::id(): Attempting to get jobid lock, value = 1"), std::string::npos) << log;
  EXPECT_NE(log.find("const String& Job::id(): Got jobid lock, value = 0"), std::string::npos);
  EXPECT_NE(log.find("const String& Job::id(): Releasing jobid lock, value = 0"), std::string::npos);
  // Once built, no lock is taken.
  size_t lines = log.size();
  // D_LOCKING is still on, so taking the lock here would add trace lines. An unchanged log size
  // shows that the finished id is returned without it.
  EXPECT_EQ(j.id(), "sched.example.org.42");
  EXPECT_EQ(printed().size(), lines);
}

// A value too large for an int is held at the nearest end of its range and not cut to its low
// bits: 1LL << 40 would otherwise become 0, a real limit of nothing. -1 passes through as
// unlimited. The lowest int is written as -2147483647 - 1 because 2147483648 by itself is not an
// int.
TEST(StepLimits, NarrowingSaturatesAndKeepsUnlimited) {
  const struct {
    long long in;
    int out;
  } kCases[] = {{-1, -1}, {0, 0}, {600, 600}, {1LL << 40, 2147483647}, {-(1LL << 40), -2147483647 - 1}};
  for (const auto& c : kCases) EXPECT_EQ(vd::narrowLimit(c.in), c.out) << c.in;
  EXPECT_STREQ(vd::processLimitName(LIMIT_CPU), "cpu");
  EXPECT_STREQ(vd::processLimitName(LIMIT_FILE), "file");
  EXPECT_STREQ(vd::processLimitName(9), "unknown");
}

// The extension is given in minutes and the limits are in seconds: 5 adds 300, so 600 becomes 900
// and 1200 becomes 1500. A hard limit of -1 stays -1, since adding to it would turn unlimited into
// 299 seconds.
TEST(StepLimits, WallClockExtensionMovesBothPairsAndLeavesUnlimited) {
  StepVars v;
  v.wallClockLimit().setValues(600, -1);
  v.wallClockOriginal().setValues(600, 1200);
  v.extendWallClock(5, true, true);
  EXPECT_EQ(v.wallClockLimit().soft(), 900);
  EXPECT_EQ(v.wallClockLimit().hard(), -1);
  EXPECT_EQ(v.wallClockOriginal().hard(), 1500);
  // The first flag is for the hard value and the second for the soft one. With false and true the
  // original hard value stays at 1500, while the soft value, already raised from 600 to 900, gains
  // 60 and becomes 960.
  v.extendWallClock(1, false, true);
  EXPECT_EQ(v.wallClockOriginal().hard(), 1500);
  EXPECT_EQ(v.wallClockOriginal().soft(), 960);
  EXPECT_EQ(v.wallClockLimit().kind(), LIMIT_KIND_WALL_CLOCK);
}

// A group of numbers of the wrong length is refused, not half-applied.
TEST(StepLimits, ShortLimitGroupFailsTheDecode) {
  // The vector holds a single number, too few for this group. do_insert answers 0, and the test
  // still frees the vector itself afterwards. The core limit then still reads -1, so the one
  // number that did arrive was not stored.
  StepVars v;
  Element* wrong = Element::allocate_array(kTypeElementVector);
  static_cast<ElementVectorElement*>(wrong)->append(Element::allocate_int64(5));
  EXPECT_EQ(v.do_insert(42030, wrong), 0);
  vd::freeElement(wrong);
  EXPECT_EQ(v.processLimit(LIMIT_CORE).soft(), -1);
}

// addStep links the step to the list's job, and the job id of a step is its own id without the
// last part: h.1.1 gives h.1.
TEST(StepListTest, StepsGetTheirJobNumbersAndOrder) {
  Job j;
  StepList& l = j.stepList();
  JobStep* a = new JobStep();
  JobStep* b = new JobStep();
  a->setId("h.1.0");
  b->setId("h.1.1");
  l.addStep(a);
  l.addStep(b);
  EXPECT_EQ(a->job(), &j);
  EXPECT_EQ(l.job(), &j);
  EXPECT_EQ(b->jobId(), "h.1");
  // The order is worked out only when this is called, so it is called again after the dependency
  // is set. One dependent step among the two is enough to make the list sequential.
  l.setOrderFromDependencies();
  EXPECT_EQ(l.order(), STEPS_INDEPENDENT);
  b->setDependency("(0 == 0)");
  l.setOrderFromDependencies();
  EXPECT_EQ(l.order(), STEPS_SEQUENTIAL);
  // The wrong number 9 is set on purpose: indexStepList numbers the steps by their place in the
  // list, so the second step gets 1 whatever it held before.
  b->setNumber(9);
  l.indexStepList();
  EXPECT_EQ(b->number(), 1);
  EXPECT_EQ(l.findStep("h.1.1"), b);
  // Removing a step clears its link to the job and hands it back to the caller, so this test has
  // to delete it at the end. A second removal finds nothing and returns 0, and the other step
  // stays in the list.
  EXPECT_EQ(l.removeStep(a), 1);
  EXPECT_EQ(a->job(), nullptr);
  EXPECT_EQ(l.removeStep(a), 0);
  EXPECT_EQ(j.stepCount(), 1);
  delete a;
}

// A dump prints one environment line per step: the step's environment, or
// a null address for a step without one (three steps, two environments).
TEST(StepListTest, EnvironmentEntriesFollowTheSteps) {
  Job j;
  for (int i = 0; i < 3; ++i) {
    JobStep* s = new JobStep();
    // Only the first two steps get a variable. The environment of the third is not touched, and
    // its entry below must be null.
    if (i < 2) s->stepVars().environment().insert(string("HOME=/u/") + string(i));
    j.stepList().addStep(s);
  }
  UiLink<JobStep>* cursor = nullptr;
  JobStep* first = j.firstStep(cursor);
  JobStep* second = j.nextStep(cursor);
  // Addresses are compared, not contents: the entry has to be the step's own environment and not a
  // copy. The indexes 3 and -1 lie outside the list and give null, the same answer as for a step
  // without an environment.
  EXPECT_EQ(j.environmentEntry(0), &first->stepVars().environment());
  EXPECT_EQ(j.environmentEntry(1), &second->stepVars().environment());
  EXPECT_EQ(j.environmentEntry(2), nullptr);
  EXPECT_EQ(j.environmentEntry(3), nullptr);
  EXPECT_EQ(j.environmentEntry(-1), nullptr);
}

// Mail at the end of a job: any step whose notification is neither error
// (1) nor never (3) asks for it; a job without steps does not.
TEST(StepListTest, JobNotificationAsksForMailWhenAStepWantsMore) {
  const struct {
    std::vector<int> settings;
    int want;
  } kCases[] = {
      {{}, 0}, {{NOTIFY_NEVER, NOTIFY_NEVER, NOTIFY_NEVER}, 0}, {{NOTIFY_ERROR, NOTIFY_NEVER}, 0},
      {{NOTIFY_NEVER, NOTIFY_ALWAYS}, 1}, {{NOTIFY_COMPLETE}, 1}, {{NOTIFY_ERROR, NOTIFY_START}, 1},
  };
  // Each row gets a new job, so steps from one row cannot ask for mail in the next. In the empty
  // row the inner loop adds nothing, and the job is asked without any step.
  for (const auto& c : kCases) {
    LmJob j;
    for (int setting : c.settings) {
      JobStep* s = new JobStep();
      s->stepVars().setNotification(setting);
      j.stepList().addStep(s);
    }
    EXPECT_EQ(j.jobNotification(), c.want) << c.settings.size() << " steps";
  }
}

// The staging flags are reached by their attribute number: insert takes
// the 64-bit value and consumes the element, fetch gives a new one.
TEST(StepListTest, StagingFlagsByAttributeNumber) {
  LmJob j;
  EXPECT_EQ(j.stagingFlags(), 0);
  // The value combines a bit above the 32-bit range with a low flag, so a path that narrows to an
  // int would lose the high bit and fail the comparison. The test does not free the inserted
  // element, because insert has consumed it.
  EXPECT_EQ(j.insert(VD_JobStagingFlags, Element::allocate_int64((1LL << 40) | STAGING_OUTPUT_COPIED)), 1);
  EXPECT_EQ(j.stagingFlags(), (1LL << 40) | STAGING_OUTPUT_COPIED);
  Element* got = j.fetch(VD_JobStagingFlags);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->type(), kTypeInt64);
  long long value = 0;
  EXPECT_TRUE(got->to_int64(value));
  EXPECT_EQ(value, (1LL << 40) | STAGING_OUTPUT_COPIED);
  // The fetched element is a new object that belongs to the caller, so it is freed here; the job
  // keeps its own value.
  vd::freeElement(got);
}

}  // namespace
