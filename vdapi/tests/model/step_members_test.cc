// The members every daemon carries on steps, limits and task instances:
// the step's traced lock and references, a step as a one-element step
// list, a job step's successors, a limit's labels, and the walk over task
// instances with a member function.
#include <gtest/gtest.h>

#include <string>

#include "vdapi/log/debug_flags.h"
#include "vdapi/log/printer.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/node.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_vars.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_instance.h"
#include "vdapi/tests/log/log_test_support.h"
#include "vdapi/tests/model/wire_test_support.h"

namespace vd_test {
namespace {

// The base fixture supplies install, which sets up a printer with the given debug flags, and
// printed, which returns the text logged so far.
class StepMembersTest : public PrinterTest {};

// In these traces a value of 1 means the lock is free and 0 that a writer holds it. The read
// attempt is expected to show 1 again, which it can do only if the first contextUnLock really
// released the write lock.
TEST_F(StepMembersTest, TheStepLockIsTracedWithTheStepAndItsValue) {
  install(D_ALWAYS | D_LOCKING);
  JobStep step;
  step.setId("node1.7.0");
  step.contextLock();
  step.contextUnLock();
  step.contextReadLock();
  step.contextUnLock();
  std::string out = printed();
  EXPECT_NE(out.find("Attempting to lock Step node1.7.0 for write, value = 1"), std::string::npos) << out;
  EXPECT_NE(out.find("Got Step write lock, value = 0"), std::string::npos) << out;
  EXPECT_NE(out.find("Attempting to lock Step node1.7.0 for read, value = 1"), std::string::npos) << out;
  EXPECT_NE(out.find("Got Step read lock"), std::string::npos) << out;
  EXPECT_NE(out.find("Releasing lock on Step node1.7.0 , value ="), std::string::npos) << out;
}

// The calls are static and take the step as an argument, so a null one can be reported without a
// member call on a null pointer. The line numbers are matched as plain text and do not follow
// edits to this file.
TEST_F(StepMembersTest, ANullStepIsTracedWithItsLineAndNothingIsLocked) {
  install(D_ALWAYS | D_LOCKING);
  Step::lockStep(nullptr);
  Step::readLockStep(nullptr);
  Step::unlockStep(nullptr);
  std::string out = printed();
  EXPECT_NE(out.find("Attempt to lock null Step exclusive at line 1363"), std::string::npos) << out;
  EXPECT_NE(out.find("Attempt to lock null Step shared at line 1366"), std::string::npos) << out;
  EXPECT_NE(out.find("Attempt to release lock on null Step at line 1369"), std::string::npos) << out;
}

TEST_F(StepMembersTest, ReferencesAreTracedOnlyWhenAsked) {
  install(D_ALWAYS);
  JobStep* step = new JobStep();
  step->setId("node1.7.0");
  // The first reference returns 1, so a new step starts with a count of zero and not with a
  // reference held by its creator.
  EXPECT_EQ(step->get_ref("quiet"), 1);
  EXPECT_EQ(printed().find("REF(STEP)"), std::string::npos);
  // The debug flags are given at install, so tracing of references is turned on by replacing the
  // printer. The old one is taken out as the default before the fixture's reference to it is
  // dropped.
  Printer::setDefPrinter(nullptr);
  printer_->rel_ref();
  install(D_ALWAYS | D_REFCOUNT);
  // The count goes to 2 because the earlier get_ref was counted although it was not traced. A null
  // label is allowed and is printed as NULL.
  EXPECT_EQ(step->get_ref(nullptr), 2);
  EXPECT_EQ(step->rel_ref("holder"), 1);
  EXPECT_EQ(step->rel_ref("last"), 0);  // frees the step
  std::string out = printed();
  EXPECT_NE(out.find("+REF(STEP): node1.7.0: count incremented to 2, label NULL."), std::string::npos) << out;
  EXPECT_NE(out.find("-REF(STEP): node1.7.0: count decremented to 1, label holder."), std::string::npos) << out;
  EXPECT_NE(out.find("-REF(STEP): node1.7.0: count decremented to 0, label last."), std::string::npos) << out;
}

// The cursor starts as null. The first call gives the step itself and the next gives null, so a
// loop written for a step list runs exactly once on a single step.
TEST_F(StepMembersTest, AStepIsAOneElementStepList) {
  JobStep step;
  UiLink<JobStep>* cursor = nullptr;
  EXPECT_EQ(step.getFirstJobStep(cursor), &step);
  EXPECT_EQ(step.getNextJobStep(cursor), nullptr);
  EXPECT_EQ(step.size(), 1);
  EXPECT_EQ(step.sub_type(), 50);
}

// The steps live on the stack and are destroyed in reverse order, so third is gone while first
// still lists it. That works only as long as the list neither frees nor touches its entries. The
// null successor is ignored, which is why three calls to addSucc leave a count of 2.
TEST_F(StepMembersTest, SuccessorsAreAddedAndRemovedNotOwned) {
  JobStep first;
  JobStep second;
  JobStep third;
  first.addSucc(&second);
  first.addSucc(&third);
  first.addSucc(nullptr);
  EXPECT_EQ(first.successors().count(), 2);
  first.removeSucc(&second);
  UiLink<Step>* c = nullptr;
  EXPECT_EQ(first.successors().next(c), &third);
  EXPECT_EQ(first.successors().next(c), nullptr);
  first.removeSucc(&second);  // not there: nothing happens
  EXPECT_EQ(first.successors().count(), 1);
}

// Both values start at -1, which stands for unlimited. A kind outside the table, such as 42, is
// kept as given, and both its texts read "unknown".
TEST_F(StepMembersTest, ALimitStartsUnlimitedWithTheLabelsOfItsKind) {
  struct Case {
    int kind;
    const char* name;
    const char* label;
  } const kCases[] = {
      {LIMIT_KIND_JOB_CPU, "job cpu", "job_cpu_limit"},
      {LIMIT_KIND_WALL_CLOCK, "wall clock", "wall_clock_limit"},
      {LIMIT_KIND_CKPT_TIME, "checkpoint time", "ckpt_time_limit"},
      {LIMIT_CPU, "cpu", "cpu_limit"},
      {LIMIT_FILE, "file", "file_limit"},
      {42, "unknown", "unknown"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kind);
    VdLimit limit(c.kind);
    EXPECT_EQ(limit.kind(), c.kind);
    EXPECT_EQ(limit.soft(), -1);
    EXPECT_EQ(limit.hard(), -1);
    EXPECT_STREQ(limit.name().c_str(), c.name);
    EXPECT_STREQ(limit.label().c_str(), c.label);
  }
  // A step's own limits carry their names.
  JobStep step;
  EXPECT_STREQ(step.stepVars().wallClockLimit().name().c_str(), "wall clock");
  EXPECT_STREQ(step.stepVars().ckptTimeLimit().label().c_str(), "ckpt_time_limit");
}

// A step's limit that arrives without its labels (a peer that never set
// them) takes its kind's; labels that came along stay.
TEST_F(StepMembersTest, AReceivedStepsLimitWithoutLabelsTakesThoseOfItsKind) {
  // The name decides for both texts: in the second row the name is empty, so the label "kept" is
  // replaced too. In the third row the name is set, and both texts stay as sent.
  struct Case {
    const char* name;  // as sent
    const char* label;
    const char* gotName;
    const char* gotLabel;
  } const kCases[] = {
      {"", "", "wall clock", "wall_clock_limit"},
      {"", "kept", "wall clock", "wall_clock_limit"},
      {"clock", "clock_limit", "clock", "clock_limit"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StepVars sent;
    sent.wallClockLimit().setValues(10, 20);
    sent.wallClockLimit().name() = c.name;
    sent.wallClockLimit().label() = c.label;
    int ok = 0;
    Bytes bytes = encodeElement(&sent, 0, &ok);
    ASSERT_EQ(ok, 1);
    Decoder dec(bytes);
    Element* e = nullptr;
    ASSERT_EQ(Element::route_decode(dec.s, e), 1);
    StepVars* got = dynamic_cast<StepVars*>(e);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->wallClockLimit().soft(), 10);
    EXPECT_STREQ(got->wallClockLimit().name().c_str(), c.gotName);
    EXPECT_STREQ(got->wallClockLimit().label().c_str(), c.gotLabel);
    // The sender never touched this limit, and it still has the name of its kind after the decode.
    EXPECT_STREQ(got->jobCpuLimit().name().c_str(), "job cpu");
    vd::freeElement(got);
  }
}

// Two tasks with three instances each get the ids 0, 1, 2 and 10, 11, 12, so the walk has to go on
// from one task to the next to reach them all.
TEST_F(StepMembersTest, EveryTaskInstanceOfANodeIsVisited) {
  Node node;
  for (int t = 0; t < 2; ++t) {
    Task* task = new Task();
    for (int i = 0; i < 3; ++i) {
      TaskInstance* ti = new TaskInstance();
      ti->taskId(t * 10 + i);
      task->instances().append(ti);
    }
    node.addTask(task);
  }
  // No argument.
  auto ready = vd::instanceCall(&TaskInstance::setupRSet);
  EXPECT_EQ(node.traverseTaskInstances(ready), 0);
  // One argument, by value.
  auto running = vd::instanceCall(static_cast<void (TaskInstance::*)(int)>(&TaskInstance::state), 2);
  EXPECT_EQ(node.traverseTaskInstances(running), 0);
  int seen = 0;
  UiLink<Task>* tc = nullptr;
  while (Task* t = node.tasks().list().next(tc)) {
    UiLink<TaskInstance>* ic = nullptr;
    while (TaskInstance* i = t->instances().list().next(ic)) {
      EXPECT_EQ(i->state(), 2);
      ++seen;
    }
  }
  // Without this count the test would also pass if the loops above found no instance at all. The
  // expected 6 is two tasks times three instances.
  EXPECT_EQ(seen, 6);
}

}  // namespace
}  // namespace vd_test
