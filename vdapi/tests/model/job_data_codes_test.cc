// Every vd_get_data code of jobs and steps read from a fixture job, and
// the empty answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "vdapi/api/data_table.h"
#include "vdapi/model/job.h"

namespace {

using vd::DataObject;
using vd::DataType;

// The delivered value as text, by the row's type.
std::string read(DataObject kind, void* object, int code, int* rc) {
  const vd::DataCodeRow* row = vd::findDataCode(kind, code);
  EXPECT_NE(row, nullptr) << code;
  // EXPECT_NE does not stop the function, so this return keeps the null row from being read below.
  // rc then keeps the caller's value.
  if (row == nullptr) return "";
  // getData writes through an untyped pointer, so one piece of storage serves for each kind of
  // value. The row's type tells which member to read back.
  union {
    int i;
    long long l;
    time_t t;
    char* s;
    void* o;
  } v{};
  *rc = vd::getData(kind, object, code, &v);
  // On failure the union is not looked at. The empty text returned here is also what a successful
  // empty string gives, so callers must check rc to tell them apart.
  if (*rc != 0) return "";
  switch (row->type) {
    case DataType::kInt:
      return std::to_string(v.i);
    case DataType::kInt64:
      return std::to_string(v.l);
    case DataType::kTime:
      return std::to_string(static_cast<long long>(v.t));
    // The delivered string belongs to the caller and comes from malloc, so it is copied into text
    // before being freed.
    case DataType::kString: {
      std::string text(v.s);
      free(v.s);
      return text;
    }
    // Only presence is reported, and the object is not freed here.
    case DataType::kObject:
      return v.o == nullptr ? "null" : "object";
    // No expected value in the tables is a question mark, so a row of another type makes its case
    // fail.
    default:
      return "?";
  }
}

// One job with one step, filled with values chosen to expose a mix-up: the six times differ from
// one another, as do the four cluster names. The cluster info and the step are handed to the job
// and not deleted here; step is kept as a shortcut for the tests.
struct Fixture {
  Fixture() {
    job.setNumber(7);
    job.setScheddHost("sched.example.org");
    job.setName("payroll");
    job.submitHost() = "login1";
    job.setQueueTime(1700000000);
    job.setCompletionDate(1700009999);
    job.setRemote(1);
    ClusterInfo* ci = new ClusterInfo();
    ci->schedulingCluster() = "west";
    ci->submittingCluster() = "east";
    ci->submittingUser() = "vdtest1";
    ci->sendingCluster() = "north";
    ci->requestedCluster() = "south";
    job.setClusterInfo(ci);
    step = new JobStep();
    step->setId("sched.example.org.7.0");
    step->setName("build");
    step->setDispatchTime(1700000100);
    step->setStartTime(1700000200);
    step->setCompletionDate(1700000300);
    step->setCompletionCode(kCompletionNotRun);
    // Two flags are set so that the expected 20 shows the combined word being delivered, not a
    // single flag.
    step->setFlags(USER_HOLD | ORDERED);
    // A negative value shows that the sign survives the trip; it is read back through
    // VD_GetStepDispatchOrder.
    step->setQSysprio(-40);
    step->setHostCount(3);
    step->setMode(MODE_PVM);
    step->setPrio(80);
    step->setState(STATE_DEFERRED);
    step->setCheckpointing(1);
    step->reservationId() = "sched.example.org.3.r";
    StepVars& v = step->stepVars();
    v.jobClass() = "short";
    v.setImageSize(2048);
    v.group() = "staff";
    v.account() = "acct7";
    v.setStartDate(1700100000);
    v.setCheckpoint(CKPT_INTERVAL);
    v.ckptFile() = "/ckpt/build";
    // The soft limit comes first: the soft code must answer 50 and the hard code 100, so swapped
    // limits would show.
    v.ckptTimeLimit().setValues(50, 100);
    job.stepList().addStep(step);
  }
  Job job;
  JobStep* step;
};

// The expected value is text even for numbers and times, because read turns each delivered value
// into text.
struct Case {
  int code;
  const char* want;
};

const Case kJobCases[] = {
    {VD_GetJobFirstStep, "object"}, {VD_GetJobName, "payroll"},
    {VD_GetJobNumber, "7"},         {VD_GetJobScheddHost, "sched.example.org"},
    {VD_GetJobSubmitHost, "login1"}, {VD_GetJobQueueDate, "1700000000"},
    {VD_GetJobCompletionDate, "1700009999"}, {VD_GetJobStepCount, "1"},
    {VD_GetJobIsRemote, "1"},       {VD_GetJobSchedulingCluster, "west"},
    {VD_GetJobSubmittingCluster, "east"}, {VD_GetJobSubmittingUser, "vdtest1"},
    {VD_GetJobSendingCluster, "north"}, {VD_GetJobRequestedCluster, "south"},
};

// Constants set in the fixture are expected here as literal numbers, such as 18 for STATE_DEFERRED
// and 2 for MODE_PVM. A change in the value of one of these constants therefore fails the test.
const Case kStepCases[] = {
    {VD_GetStepDispatchDate, "1700000100"}, {VD_GetStepStartDate, "1700000200"},
    {VD_GetStepCompletionDate, "1700000300"}, {VD_GetStepCompletionCode, "1002"},
    {VD_GetStepFlags, "20"},               {VD_GetStepDispatchOrder, "-40"},
    {VD_GetStepHostCount, "3"},            {VD_GetStepMode, "2"},
    {VD_GetStepID, "sched.example.org.7.0"}, {VD_GetStepClass, "short"},
    {VD_GetStepName, "build"},             {VD_GetStepUserPriority, "80"},
    {VD_GetStepState, "18"},               {VD_GetStepImageSize, "2048"},
    {VD_GetStepGroup, "staff"},            {VD_GetStepAccount, "acct7"},
    {VD_GetStepHoldUntil, "1700100000"},   {VD_GetStepCheckpointable, "1"},
    {VD_GetStepCheckpointing, "1"},        {VD_GetStepCkptFile, "/ckpt/build"},
    {VD_GetStepCkptLimitHard, "100"},      {VD_GetStepCkptLimitSoft, "50"},
    {VD_GetStepReservationID, "sched.example.org.3.r"},
};

TEST(JobDataCodes, EveryCodeReadsItsField) {
  Fixture f;
  for (const Case& c : kJobCases) {
    // The odd starting value shows that getData really ran and reported success, since read leaves
    // rc alone when the code has no row.
    int rc = -99;
    EXPECT_EQ(read(DataObject::kJob, &f.job, c.code, &rc), c.want) << c.code;
    EXPECT_EQ(rc, 0) << c.code;
  }
  for (const Case& c : kStepCases) {
    int rc = -99;
    // The cast to Step must come before the pointer becomes void*, because no base class
    // adjustment can be made after the type is lost.
    EXPECT_EQ(read(DataObject::kStep, static_cast<Step*>(f.step), c.code, &rc), c.want) << c.code;
    EXPECT_EQ(rc, 0) << c.code;
  }
}

TEST(JobDataCodes, NothingToAnswerIsMinusSix) {
  Fixture f;
  const struct {
    DataObject kind;
    void* object;
    int code;
  } kEmpty[] = {
      {DataObject::kJob, &f.job, VD_GetJobNextStep},       // past the only step
      {DataObject::kJob, &f.job, VD_GetJobCredential},     // none held
      {DataObject::kStep, static_cast<Step*>(f.step), VD_GetStepFirstMachine},
      {DataObject::kStep, static_cast<Step*>(f.step), VD_GetStepNextMachine},
  };
  int rc = 0;
  // Asking for the first step puts the job's walk on its only step, so the next-step request in
  // the first row of kEmpty runs off the end. Without this call that row would not test the end of
  // the list.
  read(DataObject::kJob, &f.job, VD_GetJobFirstStep, &rc);
  for (const auto& c : kEmpty) {
    EXPECT_EQ(read(c.kind, c.object, c.code, &rc), "") << c.code;
    EXPECT_EQ(rc, vd::kDataEmpty) << c.code;
  }
  Job empty;
  EXPECT_EQ(read(DataObject::kJob, &empty, VD_GetJobFirstStep, &rc), "");
  EXPECT_EQ(rc, vd::kDataEmpty);
  // This job has no cluster info, yet the call succeeds with an empty string. The text alone would
  // look like a failure, so rc decides.
  EXPECT_EQ(read(DataObject::kJob, &empty, VD_GetJobSchedulingCluster, &rc), "");
  EXPECT_EQ(rc, 0) << "a local job answers an empty text";
}

}  // namespace
