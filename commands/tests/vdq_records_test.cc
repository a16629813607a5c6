// vdq's shared texts and records in process: state names over every state
// and hold combination, id cuts, date forms, requirement rewriting, and
// the records built from synthetic library jobs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "commands/vdq/format_list.h"
#include "commands/vdq/records.h"
#include "commands/vdq/row_text.h"
#include "commands/vdq/step_texts.h"
#include "vdapi/model/job.h"
#include "vdapi/model/node.h"
#include "vdapi/model/resource_req.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/step_vars.h"
#include "vdapi/model/task.h"

namespace {

// Passes null for both counters, so the tables below can compare texts alone. The result is copied
// into a std::string, which makes the comparisons go by content rather than by pointer.
std::string status(int state, int flags, int form, const std::string& reason = "") {
  return GetStepStatus(state, flags, form, nullptr, nullptr, reason);
}

// Form 2 gives the short name and form 1 the long one. States 0 and 15 both read as Idle and both
// count as idle. State 17 without any flag falls back to User Hold, and 23, past the named states,
// gives "?" and "Unknown" instead of failing.
TEST(VdqStepTexts, EveryStateInBothForms) {
  struct Row {
    int state;
    const char* shortName;
    const char* longName;
    int active, idle;
  };
  const Row rows[] = {
      {0, "I", "Idle", 0, 1},          {1, "P", "Pending", 1, 0},
      {2, "ST", "Starting", 1, 0},     {3, "R", "Running", 1, 0},
      {4, "CP", "Complete Pending", 0, 0}, {5, "XP", "Reject Pending", 0, 0},
      {6, "RP", "Remove Pending", 0, 0},   {7, "VP", "Vacate Pending", 0, 0},
      {8, "C", "Completed", 0, 0},     {9, "X", "Rejected", 0, 0},
      {10, "RM", "Removed", 0, 0},     {11, "V", "Vacated", 0, 0},
      {12, "CA", "Canceled", 0, 0},    {13, "NR", "Not Run", 0, 0},
      {14, "TX", "Terminated", 0, 0},  {15, "I", "Idle", 0, 1},
      {16, "SX", "Submission Error", 0, 0}, {17, "H", "User Hold", 0, 0},
      {18, "D", "Deferred", 0, 0},     {19, "NQ", "Not Queued", 0, 0},
      {20, "E", "Preempted (user-initiated)", 0, 0}, {21, "EP", "Preempt Pending (user-initiated)", 0, 0},
      {22, "MP", "Resume Pending", 0, 0}, {23, "?", "Unknown", 0, 0},
  };
  for (const Row& r : rows) {
    // Neither counter can rightly end as -1, so one that GetStepStatus leaves unwritten fails the
    // comparison, even where 0 is expected.
    int active = -1, idle = -1;
    EXPECT_EQ(std::string(GetStepStatus(r.state, 0, 2, &active, &idle, "")), r.shortName) << r.state;
    EXPECT_EQ(active, r.active) << r.state;
    EXPECT_EQ(idle, r.idle) << r.state;
    EXPECT_EQ(status(r.state, 0, 1), r.longName) << r.state;
  }
}

TEST(VdqStepTexts, HoldsCheckpointingAndPreemption) {
  struct Row {
    int state, flags;
    const char* shortName;
    const char* longName;
  };
  // Hold flags rename the idle states 0 and 15 and also decide the text of state 17: with the
  // system flag alone it reads System Hold, not User Hold. A move-job hold shares the short name
  // of a system hold and shows only in the long text, where "(MoveJob)" and "(Move Job)" are two
  // different spellings that must both stay as they are. The checkpointing flag changes Running
  // but leaves Pending alone.
  const Row rows[] = {
      {0, kVdqUserHold, "H", "User Hold"},
      {0, kVdqSystemHold, "S", "System Hold"},
      {0, kVdqSystemHold | kVdqMoveJobHold, "S", "System Hold (MoveJob)"},
      {15, kVdqMoveJobHold, "S", "System Hold (MoveJob)"},
      {0, kVdqUserHold | kVdqSystemHold, "HS", "User & System Hold"},
      {0, kVdqUserHold | kVdqMoveJobHold, "HS", "User & System Hold (Move Job)"},
      {17, 0, "H", "User Hold"},
      {17, kVdqSystemHold, "S", "System Hold"},
      {17, kVdqUserHold | kVdqSystemHold, "HS", "User & System Hold"},
      {3, kVdqCheckpointing, "CK", "Checkpointing"},
      {1, kVdqCheckpointing, "P", "Pending"},
  };
  for (const Row& r : rows) {
    // Form 4 gives the same short names as form 2 does in the test above.
    EXPECT_EQ(status(r.state, r.flags, 4), r.shortName) << r.state << " " << r.flags;
    EXPECT_EQ(status(r.state, r.flags, 1), r.longName) << r.state << " " << r.flags;
  }
  // The start values are the opposite of the expected ones, so both counters must really be
  // written. A checkpointing step still counts as active, though its name is no longer Running.
  int active = 0, idle = 1;
  GetStepStatus(3, kVdqCheckpointing, 8, &active, &idle, "");
  EXPECT_EQ(active, 1);
  EXPECT_EQ(idle, 0);
  // A reason turns "user-initiated" into "system-initiated" for both states, but only state 20
  // shows the reason itself.
  EXPECT_EQ(status(20, 0, 1, "tight"), "Preempted (system-initiated-tight)");
  EXPECT_EQ(status(21, 0, 1, "tight"), "Preempt Pending (system-initiated)");
  // The text is cut at 63 characters: the fixed beginning takes 28, which leaves 35 of the 80
  // letters, and the closing parenthesis is lost.
  std::string cut = status(20, 0, 1, std::string(80, 'r'));
  EXPECT_EQ(cut.size(), 63u);
  EXPECT_EQ(cut, "Preempted (system-initiated-" + std::string(35, 'r'));
}

// The arguments are the full width (24), the host's share (18) and the number's share (5); a part
// that is cut ends in "-", which counts in its share. With "123456.10" both parts are too long: 17
// letters and "-", the dot, then "1234-", together 24. The short "12.0" needs only 4, so the host
// gets the rest, 24 - 1 - 4 = 19, as 18 letters and "-".
TEST(VdqStepTexts, IdsFitTheirColumn) {
  VDQ_STEP s;
  s.host = "abcdefghijklmnopqrstuvwxyz";
  s.job_number = 123456;
  s.step_number = 10;
  EXPECT_EQ(std::string(CreateIdString(&s, 24, 18, 5)), "abcdefghijklmnopq-.1234-");
  s.job_number = 12;
  s.step_number = 0;
  EXPECT_EQ(std::string(CreateIdString(&s, 24, 18, 5)), "abcdefghijklmnopqr-.12.0");
  s.host = "node1.example.com";
  s.job_number = 42;
  s.step_number = 3;
  EXPECT_EQ(std::string(CreateIdString(&s, 24, 18, 5)), "node1.42.3");
  // host and number together width - 1: not cut.
  s.host = std::string(19, 'h');
  s.job_number = 1;
  s.step_number = 2;
  EXPECT_EQ(std::string(CreateIdString(&s, 24, 18, 5)), std::string(19, 'h') + ".1.2");
  s.host = std::string(20, 'h');
  // Here the whole id would be 20 + 1 + 3 = 24, exactly the width. Only the length is checked, not
  // whether the host was cut.
  EXPECT_EQ(std::string(CreateIdString(&s, 24, 18, 5)).size(), 24u);
}

// The row appenders write what the printf conversions they stand for
// write: texts shorter, as long as and longer than the width, numbers of
// every sign and length.
TEST(VdqRowText, AppendersWriteWhatTheirConversionsWrite) {
  char expected[64];
  for (const char* text : {"", "a", "ab", "short", "exactlyten", "longer than the width"}) {
    for (int width : {0, 1, 2, 10, 12}) {
      std::string left, cut;
      // appendLeft pads but never shortens, while appendCut does both: "ab" at width 1 gives "ab"
      // from the first and "a" from the second. At width 0 appendCut adds nothing.
      appendLeft(left, text, width);
      appendCut(cut, text, width);
      snprintf(expected, sizeof expected, "%-*s", width, text);
      EXPECT_EQ(left, expected) << text << " " << width;
      snprintf(expected, sizeof expected, "%-*.*s", width, width, text);
      EXPECT_EQ(cut, expected) << text << " " << width;
    }
  }
  // The last value is the smallest int, written as a subtraction because 2147483648 does not fit
  // an int. It has no positive counterpart, so digits cannot be made by simply negating it as an
  // int.
  for (int value : {0, 5, -5, 12, -12, 123, 2147483647, -2147483647 - 1}) {
    for (int width : {0, 2, 3}) {
      std::string right, left, zero;
      appendInt(right, value, width, IntAlign::kRight);
      appendInt(left, value, width, IntAlign::kLeft);
      appendInt(zero, value, width, IntAlign::kZero);
      snprintf(expected, sizeof expected, "%*d", width, value);
      EXPECT_EQ(right, expected) << value << " " << width;
      snprintf(expected, sizeof expected, "%-*d", width, value);
      EXPECT_EQ(left, expected) << value << " " << width;
      // The sign counts in the width and comes before the zeros: -5 at width 3 is "-05". A number
      // longer than the width is written whole.
      snprintf(expected, sizeof expected, "%0*d", width, value);
      EXPECT_EQ(zero, expected) << value << " " << width;
    }
  }
}

TEST(VdqStepTexts, TruncTimesAndRequirements) {
  const char exact[] = "abcde";
  // This compares pointers: a text shorter than the limit comes back as it is, without a copy. At
  // a length equal to the limit the result is already a copy, though nothing is cut from it.
  EXPECT_EQ(trunc_string(exact, 6), exact);
  const char* copy = trunc_string(exact, 5);
  EXPECT_NE(copy, exact);
  EXPECT_EQ(std::string(copy), "abcde");
  EXPECT_EQ(std::string(trunc_string(exact, 3)), "abc");

  // The times are shown in local time, so the zone is fixed first; tzset makes the C library take
  // up the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  time_t t = 1797753600 + 3600 + 5 * 60;  // 2026-12-20 09:05 UTC
  EXPECT_EQ(std::string(CreateTimeString(&t, 1)), "12/20/2026 09:05");
  EXPECT_EQ(std::string(CreateTimeString(&t, 0)), "12/20 09:05");

  // The replaced comparison keeps its length: "Machine == machine.node7" has 24 characters, and so
  // have "(T)" and 21 blanks. The result is the caller's to release with free().
  char* r = ModifyMachineRequirement("Machine == machine.node7 && Opsys == Linux");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r), "(T)" + std::string(21, ' ') + " && Opsys == Linux");
  free(r);
  r = ModifyMachineRequirement("(Machine == machine.node7) && Arch == x86");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r), "((T)" + std::string(22, ' ') + " && Arch == x86");
  free(r);
  // Null means that nothing was rewritten: the value lacks the "machine." prefix, or the text is
  // empty or null.
  EXPECT_EQ(ModifyMachineRequirement("Machine == node7"), nullptr);
  EXPECT_EQ(ModifyMachineRequirement(""), nullptr);
  EXPECT_EQ(ModifyMachineRequirement(nullptr), nullptr);
}

// Reading stops at the first word without a "%", and the caller's pointer is left there so that a
// job list can follow. CheckUserFormat takes the name without the "%" and answers 0 for a new
// category, -2 for one already in the list (its code is still given) and -1 for an unknown one
// (code -1). A list with no category at all is an error.
TEST(VdqFormatList, CategoriesDuplicatesAndUnknowns) {
  int formats[kVdqCategoryCount] = {};
  int count = -1;
  char a[] = "%id", b[] = "%o", c[] = "node1.1";
  char* words[] = {a, b, c, nullptr};
  char** at = words;
  EXPECT_EQ(GetUserFormatList(&at, formats, &count, CheckUserFormat, kVdqCategoryCount), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(formats[0], 0x4);
  EXPECT_EQ(formats[1], 0x8);
  EXPECT_EQ(at, words + 2);  // the job list follows
  int code = 0;
  EXPECT_EQ(CheckUserFormat("o", formats, 2, &code), -2);
  EXPECT_EQ(code, 0x8);
  EXPECT_EQ(CheckUserFormat("zz", formats, 2, &code), -1);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(CheckUserFormat("Xf", formats, 2, &code), 0);
  EXPECT_EQ(code, 0x4000000);
  char* none[] = {nullptr};
  at = none;
  EXPECT_EQ(GetUserFormatList(&at, formats, &count, CheckUserFormat, kVdqCategoryCount), -1);
}

// Synthetic jobs: the job type, checkpoint folders, blocking, image size,
// windows and limits of the records.
class VdqRecords : public ::testing::Test {
 protected:
  void TearDown() override {
    if (job_) vd::freeElement(job_);
  }
  // Numbers the step by the count before it is added, so the first step is 0 and its number
  // matches its index in the record's steps. The job's list holds the step from then on; tests
  // must not free it.
  JobStep* add(int mode) {
    auto* s = new JobStep();
    s->setNumber(job_->stepCount());
    s->setMode(mode);
    job_->stepList().addStep(s);
    return s;
  }
  // GoogleTest makes a new fixture object for each test, so every test starts with its own job
  // without steps. TearDown frees that job, while a record made from it is freed separately by the
  // test.
  Job* job_ = [] {
    auto* j = new Job();
    j->setScheddHost(string("node1"));
    j->setNumber(9);
    return j;
  }();
};

// The serial step is passed over and the parallel one gives type 2; the later third step no longer
// changes it.
TEST_F(VdqRecords, JobTypeIsTheFirstStepThatIsNotSerial) {
  add(MODE_SERIAL);
  add(MODE_PARALLEL);
  add(MODE_NQS);
  VDQ_JOB* r = Create_VDQ_JOB(job_);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->job_type, 2);
  EXPECT_EQ(r->steps.size(), 3u);
  EXPECT_EQ(r->steps[1]->host, "node1");
  EXPECT_EQ(r->steps[1]->job, r);
  Free_VDQ_JOB(r);
}

TEST_F(VdqRecords, OnlySkyLoomStepsStaySerial) {
  add(MODE_SKY_LOOM);
  VDQ_JOB* r = Create_VDQ_JOB(job_);
  EXPECT_EQ(r->job_type, 1);
  Free_VDQ_JOB(r);
  EXPECT_EQ(Create_VDQ_JOB(nullptr), nullptr);
}

// A trailing slash is dropped from the checkpoint folder unless it is the whole path, and a
// negative image size becomes 0. The first blocking argument picks the text: 0 unspecified, 1
// unlimited, 2 the number in the second argument.
TEST_F(VdqRecords, StepVariablesBecomeTheirTexts) {
  JobStep* root = add(MODE_SERIAL);
  root->stepVars().ckptDir() = "/";
  root->stepVars().setBlocking(0, 0);
  root->stepVars().setImageSize(-5);
  JobStep* tmp = add(MODE_PARALLEL);
  tmp->stepVars().ckptDir() = "/tmp/";
  tmp->stepVars().setBlocking(1, 0);
  JobStep* four = add(MODE_PARALLEL);
  four->stepVars().setBlocking(2, 4);
  four->stepVars().wallClockLimit().setValues(100, 200);
  four->stepVars().wallClockOriginal().setValues(300, 400);
  four->setFlags(USER_HOLD | MOVE_JOB_HOLD | SCHEDD_DOWN | DEPENDENT_STEP | ORDERED);
  four->setCheckpointing(1);
  VDQ_JOB* r = Create_VDQ_JOB(job_);
  EXPECT_EQ(r->steps[0]->ckpt_dir, "/");
  EXPECT_EQ(r->steps[0]->blocking, "UNSPECIFIED");
  EXPECT_EQ(r->steps[0]->image_size, 0);
  EXPECT_EQ(r->steps[1]->ckpt_dir, "/tmp");
  EXPECT_EQ(r->steps[1]->blocking, "UNLIMITED");
  EXPECT_EQ(r->steps[2]->blocking, "4");
  // The second wall clock pair is the one shown.
  EXPECT_EQ(r->steps[2]->limits->wall_clock_soft, 300);
  EXPECT_EQ(r->steps[2]->limits->wall_clock_hard, 400);
  int f = r->steps[2]->flags;
  EXPECT_TRUE(f & 0x4);
  EXPECT_TRUE(f & 0x8);
  EXPECT_TRUE(f & 0x8000000);
  EXPECT_TRUE(f & 0x10000000);
  EXPECT_TRUE(f & 0x800000);  // from the checkpointing mark, not the flag word
  // Compared as a whole, unlike the bit tests above, so a stray extra bit in this second flag word
  // fails too.
  EXPECT_EQ(r->steps[2]->negotiator_flags, 0x1 | 0x4);
  EXPECT_FALSE(r->steps[0]->flags & 0x800000);
  Free_VDQ_JOB(r);
}

TEST_F(VdqRecords, NodesAndTasksWithoutInstances) {
  JobStep* s = add(MODE_PARALLEL);
  Node* n = new Node();
  n->name() = "compute";
  Task* master = new Task();
  master->parallelType(1);
  n->addTask(master);
  Task* par = new Task();
  par->parallelType(2);
  // Counting tasks would give 1 + 4 = 5 records; the list has two entries.
  par->numTasks(4);
  n->addTask(par);
  s->nodes().append(n);
  VDQ_JOB* r = Create_VDQ_JOB(job_);
  ASSERT_EQ(r->steps[0]->nodes.size(), 1u);
  // One task record per entry of the task list, not per counted task.
  EXPECT_EQ(r->steps[0]->nodes[0]->tasks.size(), 2u);
  EXPECT_EQ(r->steps[0]->user_space_windows, 0);
  Free_VDQ_JOB(r);
}

// The Resources text: the node's text, a blank, then the chosen task's.
TEST_F(VdqRecords, ConsumableRequirementsOfTheNodeAndTheChosenTask) {
  auto node = [](JobStep* s, const char* nodeCpus) {
    Node* n = new Node();
    if (nodeCpus != nullptr) {
      n->resourceReqs().append(new VdResourceReq(string(nodeCpus), 2));
    }
    s->nodes().append(n);
    return n;
  };
  auto task = [](Node* n, int type, const char* name, unsigned long long amount) {
    Task* t = new Task();
    t->parallelType(type);
    if (name != nullptr) t->addResourceReq(string(name), amount);
    n->addTask(t);
  };
  // Serial: the first task, whatever its type.
  Node* serial = node(add(MODE_SERIAL), nullptr);
  // The amounts differ so that the text tells which task was chosen: 2 is the first task's, 9 must
  // not appear.
  task(serial, 1, "ConsumableCpus", 2);
  task(serial, 2, "ConsumableCpus", 9);
  // Parallel: the first task that is not the master; memory in its units.
  Node* parallel = node(add(MODE_PARALLEL), "ConsumableCpus");
  task(parallel, 1, "ConsumableCpus", 1);
  task(parallel, 2, "ConsumableMemory", 512);
  // Parallel with only a master: the node's text and the blank.
  task(node(add(MODE_PARALLEL), "ConsumableCpus"), 1, "ConsumableCpus", 1);
  add(MODE_SERIAL);  // no nodes
  VDQ_JOB* r = Create_VDQ_JOB(job_);
  // The blank is written even when the node has no text of its own, hence the leading blank here
  // and the trailing one where no task qualifies. Only a step without nodes, or a null step, gives
  // an empty text.
  EXPECT_EQ(step_consumable_resource_requirements(r->steps[0].get()), " ConsumableCpus(2)");
  EXPECT_EQ(step_consumable_resource_requirements(r->steps[1].get()), "ConsumableCpus(2) ConsumableMemory(512 mb)");
  EXPECT_EQ(step_consumable_resource_requirements(r->steps[2].get()), "ConsumableCpus(2) ");
  EXPECT_EQ(step_consumable_resource_requirements(r->steps[3].get()), "");
  EXPECT_EQ(step_consumable_resource_requirements(nullptr), "");
  Free_VDQ_JOB(r);
}

}  // namespace
