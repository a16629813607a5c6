// The vd_get_data rows of the job family (data_table.h): jobs and steps,
// each code read through the class's own accessor.
#include "vdapi/api/data_table.h"
#include "vdapi/model/job.h"

namespace {

using vd::DataObject;
using vd::DataType;

// The cast is unchecked: the caller must pass an object of the kind named in the row's second
// column. A Step handed to a kJob row would be read as a Job without any error.
Job& job(void* o) { return *static_cast<Job*>(o); }
// A void pointer has to come back as the type it was made from. This is why the rows that deliver
// a step convert it to Step* first: the address given out is then the one this cast expects when
// the caller passes it in again.
Step& step(void* o) { return *static_cast<Step*>(o); }
// The step's variables live on the library's JobStep; a step of another
// class has none to answer.
JobStep* jobStep(void* o) { return dynamic_cast<JobStep*>(static_cast<Step*>(o)); }

// Runs `read` on the object as a JobStep and returns its result, which is the status of the
// deliver call made inside. Rows whose accessor exists on Step itself do not go through here and
// so answer for a step of any class.
template <class F>
int fromJobStep(void* o, F read) {
  // The dynamic_cast behind this tests the real class at run time, so a different kind of step
  // gives null here instead of a wrong read.
  JobStep* s = jobStep(o);
  // On the empty answer `read` is not called, so `out` keeps whatever the caller had in it. This
  // differs from objectOrEmpty, where a null object is itself delivered.
  return s == nullptr ? vd::kDataEmpty : read(*s);
}

// Null delivers null and answers kDataEmpty.
int objectOrEmpty(const void* object, void* out) { return vd::deliverObject(object, out); }

// A row holds the code, the kind of object it applies to, the type delivered and the function that
// reads it. The third column and the deliver call must agree, because `out` is untyped and the
// compiler cannot catch a mismatch: a kInt64 row paired with deliverInt would still build. The
// first and next rows pass no position, so a walk depends on what the job or machine list
// remembers, and the first row is to be asked before the next one.
const vd::DataCodeRow kRows[] = {
    {VD_GetJobFirstStep, DataObject::kJob, DataType::kObject,
     [](void* o, void* out) { return objectOrEmpty(static_cast<Step*>(job(o).queryFirstStep()), out); }},
    {VD_GetJobNextStep, DataObject::kJob, DataType::kObject,
     [](void* o, void* out) { return objectOrEmpty(static_cast<Step*>(job(o).queryNextStep()), out); }},
    {VD_GetJobCredential, DataObject::kJob, DataType::kObject,
     [](void* o, void* out) { return objectOrEmpty(job(o).credential(), out); }},
    {VD_GetJobName, DataObject::kJob, DataType::kString,
     [](void* o, void* out) { return vd::deliverString(job(o).name(), out); }},
    {VD_GetJobNumber, DataObject::kJob, DataType::kInt,
     [](void* o, void* out) { return vd::deliverInt(job(o).number(), out); }},
    {VD_GetJobScheddHost, DataObject::kJob, DataType::kString,
     [](void* o, void* out) { return vd::deliverString(job(o).scheddHost(), out); }},
    {VD_GetJobSubmitHost, DataObject::kJob, DataType::kString,
     [](void* o, void* out) { return vd::deliverString(job(o).submitHost(), out); }},
    {VD_GetJobQueueDate, DataObject::kJob, DataType::kTime,
     [](void* o, void* out) { return vd::deliverTime(job(o).queueTime(), out); }},
    {VD_GetJobCompletionDate, DataObject::kJob, DataType::kTime,
     [](void* o, void* out) { return vd::deliverTime(job(o).completionDate(), out); }},
    {VD_GetJobStepCount, DataObject::kJob, DataType::kInt,
     [](void* o, void* out) { return vd::deliverInt(job(o).stepCount(), out); }},
    {VD_GetJobIsRemote, DataObject::kJob, DataType::kInt,
     [](void* o, void* out) { return vd::deliverInt(job(o).isRemote(), out); }},
    {VD_GetJobSchedulingCluster, DataObject::kJob, DataType::kString,
     [](void* o, void* out) { return vd::deliverString(job(o).schedulingCluster(), out); }},
    {VD_GetJobSubmittingCluster, DataObject::kJob, DataType::kString,
     [](void* o, void* out) { return vd::deliverString(job(o).submittingCluster(), out); }},
    {VD_GetJobSubmittingUser, DataObject::kJob, DataType::kString,
     [](void* o, void* out) { return vd::deliverString(job(o).submittingUser(), out); }},
    {VD_GetJobSendingCluster, DataObject::kJob, DataType::kString,
     [](void* o, void* out) { return vd::deliverString(job(o).sendingCluster(), out); }},
    {VD_GetJobRequestedCluster, DataObject::kJob, DataType::kString,
     [](void* o, void* out) { return vd::deliverString(job(o).requestedCluster(), out); }},

    {VD_GetStepDispatchDate, DataObject::kStep, DataType::kTime,
     [](void* o, void* out) { return vd::deliverTime(step(o).dispatchTime(), out); }},
    {VD_GetStepStartDate, DataObject::kStep, DataType::kTime,
     [](void* o, void* out) { return vd::deliverTime(step(o).startTime(), out); }},
    {VD_GetStepCompletionDate, DataObject::kStep, DataType::kTime,
     [](void* o, void* out) { return vd::deliverTime(step(o).completionDate(), out); }},
    {VD_GetStepCompletionCode, DataObject::kStep, DataType::kInt,
     [](void* o, void* out) { return vd::deliverInt(step(o).completionCode(), out); }},
    {VD_GetStepFirstMachine, DataObject::kStep, DataType::kObject,
     [](void* o, void* out) { return objectOrEmpty(step(o).machineList().queryFirstMachine(), out); }},
    {VD_GetStepNextMachine, DataObject::kStep, DataType::kObject,
     [](void* o, void* out) { return objectOrEmpty(step(o).machineList().queryNextMachine(), out); }},
    {VD_GetStepFlags, DataObject::kStep, DataType::kInt,
     [](void* o, void* out) { return vd::deliverInt(static_cast<int>(step(o).flags()), out); }},
    {VD_GetStepDispatchOrder, DataObject::kStep, DataType::kInt,
     [](void* o, void* out) { return vd::deliverInt(step(o).dispatchOrder(), out); }},
    {VD_GetStepHostCount, DataObject::kStep, DataType::kInt,
     [](void* o, void* out) { return vd::deliverInt(step(o).hostCount(), out); }},
    {VD_GetStepMode, DataObject::kStep, DataType::kInt,
     [](void* o, void* out) { return vd::deliverInt(step(o).mode(), out); }},
    {VD_GetStepID, DataObject::kStep, DataType::kString,
     [](void* o, void* out) { return vd::deliverString(step(o).id(), out); }},
    {VD_GetStepClass, DataObject::kStep, DataType::kString,
     [](void* o, void* out) {
       // The class name comes from the JobStep directly and not from its stepVars(), but it still
       // needs the checked cast. The inner lambda captures `out` by value, which copies just the
       // pointer, so the result still lands in the caller's variable.
       return fromJobStep(o, [out](JobStep& s) { return vd::deliverString(s.jobClass(), out); });
     }},
    {VD_GetStepName, DataObject::kStep, DataType::kString,
     [](void* o, void* out) { return vd::deliverString(step(o).name(), out); }},
    {VD_GetStepUserPriority, DataObject::kStep, DataType::kInt,
     [](void* o, void* out) { return vd::deliverInt(step(o).prio(), out); }},
    {VD_GetStepState, DataObject::kStep, DataType::kInt,
     [](void* o, void* out) { return vd::deliverInt(step(o).state(), out); }},
    {VD_GetStepImageSize, DataObject::kStep, DataType::kInt64,
     [](void* o, void* out) {
       // Delivered as 64 bits, unlike the plain integer rows around it, so the caller's variable
       // must be that wide.
       return fromJobStep(o, [out](JobStep& s) { return vd::deliverInt64(s.stepVars().imageSize(), out); });
     }},
    {VD_GetStepGroup, DataObject::kStep, DataType::kString,
     [](void* o, void* out) {
       // The group is one of the values kept in stepVars(), which is reached through JobStep;
       // asking for it on another class of step gives kDataEmpty and not an empty string.
       return fromJobStep(o, [out](JobStep& s) { return vd::deliverString(s.stepVars().group(), out); });
     }},
    {VD_GetStepAccount, DataObject::kStep, DataType::kString,
     [](void* o, void* out) {
       return fromJobStep(o, [out](JobStep& s) { return vd::deliverString(s.stepVars().account(), out); });
     }},
    {VD_GetStepHoldUntil, DataObject::kStep, DataType::kTime,
     [](void* o, void* out) {
       // This reads the start date in the step's variables, a different value from the startTime()
       // that VD_GetStepStartDate delivers. The cast brings it to the time_t that deliverTime is
       // given for a kTime row.
       return fromJobStep(
           o, [out](JobStep& s) { return vd::deliverTime(static_cast<time_t>(s.stepVars().startDate()), out); });
     }},
    {VD_GetStepCheckpointable, DataObject::kStep, DataType::kInt,
     [](void* o, void* out) {
       // Checkpointable is asked of the JobStep, while the checkpointing row after it reads Step
       // itself. For a step of another class the first therefore answers kDataEmpty and the second
       // still delivers a value.
       return fromJobStep(o, [out](JobStep& s) { return vd::deliverInt(s.checkpointable(), out); });
     }},
    {VD_GetStepCheckpointing, DataObject::kStep, DataType::kInt,
     [](void* o, void* out) { return vd::deliverInt(step(o).checkpointing(), out); }},
    {VD_GetStepCkptFile, DataObject::kStep, DataType::kString,
     [](void* o, void* out) {
       // The file name is taken from stepVars(), whereas the two limits below come from accessors
       // of the JobStep itself.
       return fromJobStep(o, [out](JobStep& s) { return vd::deliverString(s.stepVars().ckptFile(), out); });
     }},
    {VD_GetStepCkptLimitHard, DataObject::kStep, DataType::kInt64,
     [](void* o, void* out) {
       // The hard and soft limits are separate codes with the same 64-bit type, so swapping their
       // accessors would go unnoticed by the compiler.
       return fromJobStep(o, [out](JobStep& s) { return vd::deliverInt64(s.ckptTimeLimitHard(), out); });
     }},
    {VD_GetStepCkptLimitSoft, DataObject::kStep, DataType::kInt64,
     [](void* o, void* out) {
       return fromJobStep(o, [out](JobStep& s) { return vd::deliverInt64(s.ckptTimeLimitSoft(), out); });
     }},
    {VD_GetStepReservationID, DataObject::kStep, DataType::kString,
     [](void* o, void* out) { return vd::deliverString(step(o).reservationId(), out); }},
};

}  // namespace

// The count is worked out from the array, so a new row needs no change here; with the present 16
// job rows and 25 step rows it is 41. kRows has static storage, so the pointer handed out stays
// valid after the call.
vd::DataCodeRows vd::jobDataCodes() { return {kRows, static_cast<int>(sizeof kRows / sizeof kRows[0])}; }
