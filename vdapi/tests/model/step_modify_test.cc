// JobStep::applyModification as both daemons call it on their copies: the
// value's type must be the kind's, an int stands for a size, and the
// wall-clock arithmetic keeps an unlimited limit unlimited. Each kind's
// effect on a stored step is the queue daemon's JobModify test.
#include <gtest/gtest.h>

#include "vdapi/model/command_parms.h"
#include "vdapi/model/element.h"
#include "vdapi/model/node.h"
#include "vdapi/model/resource_req.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_limits.h"
#include "vdapi/model/task.h"

namespace {

// Applies `word` with `value` (freed here) to `s`.
bool apply(JobStep& s, int word, Element* value) {
  // The helper, not applyModification, releases the value, and it does so whether or not the
  // change was accepted. The null case below therefore calls the step directly.
  bool applied = s.applyModification(word, value);
  vd::freeElement(value);
  return applied;
}

// Refusal is checked twice over: by the false result, and by the execution factor, account and
// flags still holding what they held before the calls.
TEST(StepModify, AValueOfAnotherTypeOrAnUnknownKindChangesNothing) {
  JobStep s;
  s.setExecFactor(1);
  s.stepVars().account() = "a1";
  EXPECT_FALSE(apply(s, MODIFY_EXECUTION_FACTOR, Element::allocate_string(string("3"))));
  EXPECT_FALSE(apply(s, MODIFY_ACCOUNT, Element::allocate_int(7)));
  EXPECT_FALSE(apply(s, MODIFY_SK_SHAPE, Element::allocate_string(string("2x2"))));
  EXPECT_FALSE(apply(s, 99, Element::allocate_int(1)));
  EXPECT_FALSE(s.applyModification(MODIFY_SYSPRIO, nullptr));
  EXPECT_EQ(s.execFactor(), 1);
  EXPECT_EQ(std::string(s.stepVars().account().c_str()), "a1");
  EXPECT_EQ(s.flags() & SYSPRIO_FIXED, 0u);
}

TEST(StepModify, AConsumableTakesAnIntAsASizeAndReachesEveryTask) {
  JobStep s;
  Node* n = new Node();
  Task* t1 = new Task();
  t1->addResourceReq(string("ConsumableMemory"), 100);
  n->addTask(t1);
  n->addTask(new Task());
  s.nodes().append(n);
  // The first task already asks for 100 and ends at 512, so the amount is replaced, not added. The
  // second task has no requirement at all and gains both.
  EXPECT_TRUE(apply(s, MODIFY_CONSUMABLE_MEMORY, Element::allocate_int(512)));
  // 3000000000 is above 2147483647, the largest 32-bit int, so this amount has to come as an
  // int64.
  EXPECT_TRUE(apply(s, MODIFY_CONSUMABLE_CPUS, Element::allocate_int64(3000000000LL)));
  UiLink<Task>* c = nullptr;
  for (Task* t = n->tasks().list().next(c); t != nullptr; t = n->tasks().list().next(c)) {
    ASSERT_NE(t->findResourceReq("ConsumableMemory"), nullptr);
    EXPECT_EQ(t->findResourceReq("ConsumableMemory")->amount(), 512u);
    EXPECT_EQ(t->findResourceReq("ConsumableCpus")->amount(), 3000000000ULL);
  }
}

TEST(StepModify, AWallClockExtensionChangesTheFlaggedLimitsCurrentAndOriginal) {
  JobStep s;
  // setValues takes the soft limit first and the hard one second, both in seconds.
  s.stepVars().wallClockLimit().setValues(1800, 3600);
  s.stepVars().wallClockOriginal().setValues(-1, 3600);
  // The value is in minutes: 30 * 60 = 1800, and 3600 + 1800 = 5400 for the current and the
  // original hard limit alike.
  EXPECT_TRUE(apply(s, MODIFY_WALL_CLOCK_LIMIT | kModifyHard, Element::allocate_int(30)));
  EXPECT_EQ(s.stepVars().wallClockLimit().hard(), 5400);
  EXPECT_EQ(s.stepVars().wallClockLimit().soft(), 1800);
  EXPECT_EQ(s.stepVars().wallClockOriginal().hard(), 5400);
  // One minute takes the current soft limit from 1800 to 1860, while the original soft limit is
  // -1, unlimited, and so stays -1.
  EXPECT_TRUE(apply(s, MODIFY_WALL_CLOCK_LIMIT | kModifySoft, Element::allocate_int64(1)));
  EXPECT_EQ(s.stepVars().wallClockLimit().soft(), 1860);
  EXPECT_EQ(s.stepVars().wallClockOriginal().soft(), -1);
  // With neither flag the call still reports success, yet the hard limit keeps its 5400.
  EXPECT_TRUE(apply(s, MODIFY_WALL_CLOCK_LIMIT, Element::allocate_int(5)));
  EXPECT_EQ(s.stepVars().wallClockLimit().hard(), 5400);
}

TEST(StepModify, AnUnlimitedLimitStaysAndASetOneSaturates) {
  EXPECT_EQ(vd::extendedLimit(3600, 1800), 5400);
  EXPECT_EQ(vd::extendedLimit(-1, 1800), -1);
  EXPECT_EQ(vd::extendedLimit(2147483647LL, 1800), 2147483647LL);
  // A limit that already lies above 2147483647 is returned as it is, not cut down to that ceiling.
  EXPECT_EQ(vd::extendedLimit(4000000000LL, 1800), 4000000000LL);
  // The plain sum would be 2147484800, which is past the ceiling of 2147483647.
  EXPECT_EQ(vd::extendedLimit(2147483000LL, 1800), 2147483647LL);
  // Here even a 64-bit sum would overflow, so the ceiling must be applied without first adding the
  // two numbers.
  EXPECT_EQ(vd::extendedLimit(3600, 9223372036854775807LL), 2147483647LL);
  EXPECT_EQ(vd::minutesToSeconds(2), 120);
  // Sixty times this value does not fit in 64 bits, so the product stops at the largest int64 and
  // does not wrap to a negative number.
  EXPECT_EQ(vd::minutesToSeconds(9223372036854775807LL), 9223372036854775807LL);
}

}  // namespace
