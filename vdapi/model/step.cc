/*
 * Implements the step record: it checks a decoded step, answers questions about its state,
 * machines and tasks, and takes back what a dispatch put into it. Many attributes sit in groups
 * such as texts_, ckpt_ and sky_, which are changed through write() and dropped by shrink() when
 * they hold only defaults. The field tables let the codec reach members and groups directly, so
 * verify_content is where a decoded step gets its groups trimmed and its machines bound. Undoing a
 * dispatch is layered: restoreStepToIdle calls clearDispatchKeepingReservation, which calls
 * removeDispatchData.
 */
#include "vdapi/model/step.h"

#include "vdapi/model/plain_elements.h"
#include "vdapi/base/names.h"
#include "vdapi/model/job_routes.h"
#include "vdapi/model/route_scope.h"
#include "vdapi/model/attrs_job.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/job.h"
#include "vdapi/model/remote_cmd_parms.h"
#include "vdapi/model/schedule_records.h"

namespace {

Step* newJobStep() { return new JobStep(); }

}  // namespace

// The pointer is initialised with a constant, so it is set before any dynamic initialiser runs,
// including the one below that installs the job types. A replacement must be a function that
// returns a new Step or a class derived from it.
Step* (*Step::_allocFcn)() = newJobStep;

namespace {

// Decoders reach the step class through Step::_allocFcn (installJobTypes),
// so a daemon's replacement of that member is what they make.
const bool kStepInstalled = [] {
  vd::installJobTypes();
  return true;
}();

}  // namespace

// Returns 1 to accept the decoded step and 0 to refuse it. The checks form one chain, so the log
// names only the first fault found: a bad state hides a bad mode or id. A refused step is left as
// decoded, with its groups untrimmed and its machines unbound.
int Step::verify_content() {
  const char* wrong = nullptr;
  // Both states must lie within 0 to STATE_LAST, both ends included.
  if (state_ < 0 || state_ > STATE_LAST || prev_state_ < 0 || prev_state_ > STATE_LAST) {
    wrong = "state";
  } else if (mode_ < MODE_SERIAL || mode_ > MODE_SKY_LOOM) {
    wrong = "mode";
  } else if (id_.length() > 0) {
    int last = id_.rfind('.');
    // The id needs two dots with text before the first of them. For "host.12.0" the last dot is at
    // 7, and "host.12" has its own at 4, so it passes. "12.0" fails because "12" has no dot, and
    // ".12.0" fails because the remaining dot is at 0. What follows the last dot is not checked.
    if (last <= 0 || id_.substr(0, last).rfind('.') <= 0) wrong = "id";
  }
  if (wrong == nullptr) {
    // A decode writes every group it reads; those that hold only defaults
    // go.
    texts_.shrink();
    ckpt_.shrink();
    nqs_.shrink();
    sky_.shrink();
    preempt_.shrink();
    usage_.shrink();
    switch_.shrink();
    // Done only once the step is accepted, after the values have passed the range checks.
    bindMachines();
    return 1;
  }
  dprintfx(D_ALWAYS, "%s: step %s received with a %s out of range (state %d, previous %d, mode %d); refused.\n",
           dprintf_command(), id_.c_str(), wrong, state_, prev_state_, mode_);
  return 0;
}

int Step::matches(Element* key) {
  return vd::keyIsText(key, id_);
}

int Step::enableRoute() {
  vd::RouteScope* scope = vd::RouteScope::current();
  // With no route scope in force the step is always routed; otherwise the scope decides for this
  // step.
  return scope == nullptr ? 1 : scope->enableRoute(this);
}

// Cuts the id at its last dot: "host.12.0" gives "host.12". An id without a dot gives an empty
// string, not the id itself.
string Step::jobId() const {
  int dot = id_.rfind('.');
  return dot < 0 ? string() : id_.substr(0, dot);
}

// Only one earlier state is remembered. Going from 3 to 4 leaves 3 as the previous state, but
// setting 4 a second time makes both 4, so a caller that needs the real predecessor must not set
// the same state twice.
void Step::setState(int state) {
  prev_state_ = state_;
  state_ = state;
}

const char* Step::stateName() const { return vd::stepStateName(state_); }

const char* Step::stateName(int code) { return vd::stepStateName(code); }

// Shifts the old value as setState does, so a repeated call with the same number also overwrites
// the earlier one.
void Step::setQSysprio(int v) {
  prev_q_sysprio_ = q_sysprio_;
  q_sysprio_ = v;
}

VdMachine* Step::getFirstMachine(StepMachineList::Link*& cursor) {
  // A null cursor makes the list start from its head, so whatever the caller passed in is
  // discarded.
  cursor = nullptr;
  return getNextMachine(cursor);
}

// Moves the caller's cursor one association on and returns the machine alone; the Status kept with
// it is not handed out. Null means the end of the list.
VdMachine* Step::getNextMachine(StepMachineList::Link*& cursor) {
  StepMachineList::AttributedAssociation* a = machines_.list().next(cursor);
  return a ? a->object : nullptr;
}

// Searches nodes in list order and the tasks within each, and returns the first one marked MASTER.
// Callers must expect null, which is the answer when no task has that mark.
Task* Step::masterTask() {
  UiLink<Node>* nc = nullptr;
  while (Node* n = nodes_.list().next(nc)) {
    UiLink<Task>* tc = nullptr;
    while (Task* t = n->tasks().list().next(tc)) {
      if (t->parallelType() == Task::MASTER) return t;
    }
  }
  return nullptr;
}

// Takes back everything a dispatch assigned, including the reservation binding. State, start time
// and dispatch count are not touched; a caller that wants the reservation kept uses
// clearDispatchKeepingReservation.
void Step::removeDispatchData() {
  dispatch_time_ = 0;
  host_count_ = 0;
  machines_.clearMachines();
  UiLink<Node>* nc = nullptr;
  // The nodes and their tasks stay, since they describe the step itself; only the machine usages
  // and task instances attached to them go.
  while (Node* n = nodes_.list().next(nc)) {
    n->machineUsages().clearList();
    UiLink<Task>* tc = nullptr;
    while (Task* t = n->tasks().list().next(tc)) t->instances().clearList();
  }
  // held() is asked before write() so that a step without this group does not gain one just to
  // have it cleared. The same pattern guards the other groups below.
  if (preempt_.held()) {
    preempt_.write().preempting_id = "";
    preempt_.write().wait_list.clear();
    // The preemption reason and count survive the clearing, so the group is dropped only if those
    // are at their defaults too.
    preempt_.shrink();
  }
  reservation_id_ = "";
  // The whole Sky Loom allocation and the switch table belong to the
  // dispatch.
  if (sky_.held()) {
    sky_.write() = StepSkyLoomGroup();
    sky_.shrink();
  }
  if (switch_.held()) {
    // Only the table is emptied; shrink then decides whether the group can go.
    switch_.write().table.clear();
    switch_.shrink();
  }
}

void Step::clearDispatchKeepingReservation() {
  // This has to be a copy taken beforehand, because removeDispatchData empties reservation_id_.
  string bound = reservation_id_;
  removeDispatchData();
  reservation_id_ = bound;
}

// Clears the dispatch and the traces of the last run, but does not change state_ or prev_state_;
// that takes a separate setState call. The reservation binding is kept, and so are the checkpoint
// times, since only the checkpointing mark is reset.
void Step::restoreStepToIdle() {
  clearDispatchKeepingReservation();
  start_time_ = 0;
  startd_task_count_ = 0;
  if (texts_.held()) {
    // The other texts, such as the dependency and the task geometry, belong to the step and stay.
    texts_.write().restart_file = "";
    texts_.shrink();
  }
  if (ckpt_.held()) {
    ckpt_.write().checkpointing = 0;
    ckpt_.shrink();
  }
}

// The writable slot for a checkpoint time, with i from 0 to 4. It goes through write(), so it is
// for storing values; readCkptTime is the counterpart for reading and leaves the group as it is.
int& Step::ckptTimeSlot(Context& c, int i) { return static_cast<Step&>(c).ckpt_.write().times[i]; }

int Step::readCkptTime(Context& c, int i) { return static_cast<Step&>(c).ckpt_.read().times[i]; }

// Valid for i from 0 to 2, the count given in the field table. The options are a plain member, so
// one accessor serves both directions.
int& Step::mcmSlot(Context& c, int i) { return static_cast<Step&>(c).mcm_options_[i]; }

// Lists each attribute with its number, its name and the place it is stored. Entries with a member
// pointer reach the step directly, while those with an accessor such as Texts or Ckpt reach into a
// group. Wrapping an entry in narrowed() adds a condition to the destinations it already has. A
// new attribute kept in a group needs the accessor form, and a group count such as 5 for the
// checkpoint times must match the array behind it.
const vd::FieldTable& Step::fieldTable() {
  using vd::narrowed;
  using vd::notFromProxyOrStarter;
  using vd::dispatchWriter;
  // Destination mask for values only the machine daemon and the starter receive. The task count
  // uses it as it is; the user exit mark adds the job queue file.
  const unsigned kMachines = vd::destBit(vd::kDestMachineDaemon) | vd::destBit(vd::kDestStarter);
  static const vd::Field kFields[] = {
      vd::stringField<&Step::id_>(VD_StepId, "VD_StepId", vd::kEveryDest, vd::kKey),
      vd::intField<&Step::number_>(VD_StepNumber, "VD_StepNumber", vd::kEveryDest, vd::kKey),
      vd::stringField<&Step::name_>(VD_StepName, "VD_StepName"),
      narrowed(vd::intField<&Step::state_>(VD_StepState, "VD_StepState"), notFromProxyOrStarter),
      narrowed(vd::intField<&Step::prev_state_>(VD_StepPrevState, "VD_StepPrevState"), notFromProxyOrStarter),
      narrowed(vd::intField<&Step::flags_>(VD_StepFlags, "VD_StepFlags"), notFromProxyOrStarter),
      vd::intField<&Step::mode_>(VD_StepMode, "VD_StepMode"),
      vd::intField<&Step::prio_>(VD_StepPrio, "VD_StepPrio"),
      narrowed(vd::intField<&Step::sysprio_>(VD_StepSysprio, "VD_StepSysprio"), notFromProxyOrStarter),
      narrowed(vd::intField<&Step::user_sysprio_>(VD_StepUserSysprio, "VD_StepUserSysprio"), notFromProxyOrStarter),
      narrowed(vd::intField<&Step::group_sysprio_>(VD_StepGroupSysprio, "VD_StepGroupSysprio"),
               notFromProxyOrStarter),
      narrowed(vd::intField<&Step::class_sysprio_>(VD_StepClassSysprio, "VD_StepClassSysprio"),
               notFromProxyOrStarter),
      narrowed(vd::intField<&Step::q_sysprio_>(VD_StepQSysprio, "VD_StepQSysprio"), notFromProxyOrStarter),
      narrowed(vd::intField<&Step::prev_q_sysprio_>(VD_StepPrevQSysprio, "VD_StepPrevQSysprio"),
               notFromProxyOrStarter),
      vd::stringField<Texts<&StepTextsGroup::dependency>{}>(VD_StepDependency, "VD_StepDependency"),
      vd::stringField<Texts<&StepTextsGroup::tracker>{}>(VD_StepTracker, "VD_StepTracker"),
      vd::stringField<Texts<&StepTextsGroup::tracker_arg>{}>(VD_StepTrackerArg, "VD_StepTrackerArg"),
      vd::stringField<&Step::umask_>(VD_StepUmask, "VD_StepUmask"),
      vd::intField<&Step::sharing_>(VD_StepSharing, "VD_StepSharing"),
      vd::stringField<Texts<&StepTextsGroup::task_geometry>{}>(VD_StepTaskGeometry, "VD_StepTaskGeometry"),
      narrowed(vd::intField<&Step::exec_factor_>(VD_StepExecFactor, "VD_StepExecFactor"), notFromProxyOrStarter),
      vd::intField<&Step::large_page_>(VD_StepLargePage, "VD_StepLargePage"),
      vd::intField<&Step::preemptable_>(VD_StepPreemptable, "VD_StepPreemptable"),
      narrowed(vd::stringField<Preempt<&StepPreemptGroup::preempting_id>{}>(VD_StepPreemptingId, "VD_StepPreemptingId"), dispatchWriter),
      narrowed(vd::stringVectorField<Preempt<&StepPreemptGroup::wait_list>{}>(VD_StepPreemptWaitList, "VD_StepPreemptWaitList"),
               dispatchWriter),
      narrowed(vd::stringField<Preempt<&StepPreemptGroup::reason>{}>(VD_StepPreemptReason, "VD_StepPreemptReason"),
               notFromProxyOrStarter),
      narrowed(vd::intField<Preempt<&StepPreemptGroup::count>{}>(VD_StepPreemptCount, "VD_StepPreemptCount"),
               notFromProxyOrStarter),
      narrowed(vd::stringField<&Step::reservation_id_>(VD_StepReservationId, "VD_StepReservationId"),
               dispatchWriter),
      vd::stringField<&Step::requested_res_id_>(VD_StepRequestedResId, "VD_StepRequestedResId"),
      narrowed(vd::intField<&Step::dispatch_time_>(VD_StepDispatchTime, "VD_StepDispatchTime"), dispatchWriter),
      narrowed(vd::intField<&Step::host_count_>(VD_StepHostCount, "VD_StepHostCount"), dispatchWriter),
      narrowed(vd::intField<&Step::start_time_>(VD_StepStartTime, "VD_StepStartTime"), notFromProxyOrStarter),
      narrowed(vd::intField<&Step::completion_time_>(VD_StepCompletionTime, "VD_StepCompletionTime"),
               notFromProxyOrStarter),
      narrowed(vd::intField<&Step::completion_code_>(VD_StepCompletionCode, "VD_StepCompletionCode"),
               notFromProxyOrStarter),
      narrowed(vd::intField<&Step::dispatch_count_>(VD_StepDispatchCount, "VD_StepDispatchCount"),
               notFromProxyOrStarter),
      narrowed(vd::stringField<&Step::message_>(VD_StepMessage, "VD_StepMessage"), notFromProxyOrStarter),
      narrowed(vd::intField<Ckpt<&StepCkptGroup::checkpointing>{}>(VD_StepCheckpointing, "VD_StepCheckpointing"),
               notFromProxyOrStarter),
      narrowed(vd::stringField<Ckpt<&StepCkptGroup::requester_host>{}>(VD_StepCkptRequesterHost, "VD_StepCkptRequesterHost"),
               notFromProxyOrStarter),
      narrowed(vd::intField<Ckpt<&StepCkptGroup::requester_port>{}>(VD_StepCkptRequesterPort, "VD_StepCkptRequesterPort"),
               notFromProxyOrStarter),
      narrowed(vd::intGroupField<ckptTimeSlot, 5, readCkptTime>(VD_StepCkptTimes, "VD_StepCkptTimes"), notFromProxyOrStarter),
      vd::intField<&Step::rset_type_>(VD_StepRsetType, "VD_StepRsetType"),
      vd::stringField<Texts<&StepTextsGroup::rset_name>{}>(VD_StepRsetName, "VD_StepRsetName"),
      vd::intGroupField<mcmSlot, 3>(VD_StepMcmOptions, "VD_StepMcmOptions"),
      narrowed(vd::intField<Sky<&StepSkyLoomGroup::job_state>{}>(VD_StepSkJobState, "VD_StepSkJobState"), dispatchWriter),
      narrowed(vd::intField<Sky<&StepSkyLoomGroup::size>{}>(VD_StepSkSize, "VD_StepSkSize"), dispatchWriter),
      narrowed(vd::intField<Sky<&StepSkyLoomGroup::shape_x>{}>(VD_StepSkShapeX, "VD_StepSkShapeX"), dispatchWriter),
      narrowed(vd::intField<Sky<&StepSkyLoomGroup::shape_y>{}>(VD_StepSkShapeY, "VD_StepSkShapeY"), dispatchWriter),
      narrowed(vd::intField<Sky<&StepSkyLoomGroup::shape_z>{}>(VD_StepSkShapeZ, "VD_StepSkShapeZ"), dispatchWriter),
      narrowed(vd::intField<Sky<&StepSkyLoomGroup::connection>{}>(VD_StepSkConnection, "VD_StepSkConnection"), dispatchWriter),
      narrowed(vd::stringField<Sky<&StepSkyLoomGroup::partition>{}>(VD_StepSkPartition, "VD_StepSkPartition"), dispatchWriter),
      narrowed(vd::intField<Sky<&StepSkyLoomGroup::partition_state>{}>(VD_StepSkPartitionState, "VD_StepSkPartitionState"),
               dispatchWriter),
      vd::intField<&Step::startd_task_count_>(VD_StepStartdTaskCount, "VD_StepStartdTaskCount", kMachines),
      vd::intField<&Step::ue_exits_configured_>(VD_StepUeExitsConfigured, "VD_StepUeExitsConfigured",
                                                kMachines | vd::destBit(vd::kDestJobQueueFile)),
      vd::stringField<Texts<&StepTextsGroup::restart_file>{}>(VD_StepRestartFile, "VD_StepRestartFile"),
      narrowed(vd::contextField<&Step::machines_>(VD_StepMachineList, "VD_StepMachineList"), vd::machineListWriter),
      narrowed(vd::contextField<Usage<&StepUsageGroup::step>{}>(VD_StepRusage, "VD_StepRusage"), notFromProxyOrStarter),
      narrowed(vd::contextField<Usage<&StepUsageGroup::starter>{}>(VD_StepStarterRusage, "VD_StepStarterRusage"),
               notFromProxyOrStarter),
      narrowed(vd::intField<Ckpt<&StepCkptGroup::pending_type>{}>(VD_StepCkptPendingType, "VD_StepCkptPendingType"),
               notFromProxyOrStarter),
      narrowed(vd::intField<Ckpt<&StepCkptGroup::order_type>{}>(VD_StepCkptOrderType, "VD_StepCkptOrderType"),
               notFromProxyOrStarter),
      narrowed(vd::intField<Ckpt<&StepCkptGroup::running>{}>(VD_StepCkptRunning, "VD_StepCkptRunning"), notFromProxyOrStarter),
      narrowed(vd::ownedContextField<&Step::ckpt_remote_route_>(
                   VD_StepCkptRemoteRoute, "VD_StepCkptRemoteRoute",
                   vd::destBit(vd::kDestQueueDaemon) | vd::destBit(vd::kDestJobQueueFile)),
               notFromProxyOrStarter),
      vd::intField<Nqs<&StepNqsGroup::flag>{}>(VD_StepNqsFlag, "VD_StepNqsFlag"),
      vd::stringField<Nqs<&StepNqsGroup::submit_queue>{}>(VD_StepNqsSubmitQueue, "VD_StepNqsSubmitQueue"),
      vd::stringField<Nqs<&StepNqsGroup::query_queues>{}>(VD_StepNqsQueryQueues, "VD_StepNqsQueryQueues"),
      vd::stringField<Nqs<&StepNqsGroup::text>{}>(VD_StepNqsText, "VD_StepNqsText"),
      narrowed(vd::contextField<Switch<&StepSwitchGroup::table>{}>(VD_StepSwitchTable, "VD_StepSwitchTable"), dispatchWriter),
      // Only a job query's answer carries it, and only when asked for.
      vd::ownedContextField<&Step::schedule_result_>(VD_StepScheduleResult, "VD_StepScheduleResult",
                                                     vd::destBit(vd::kDestQueryClient)),
      // Each node and requirement applies its own rules to the word.
      vd::contextField<&Step::nodes_>(VD_StepNodes, "VD_StepNodes"),
      vd::contextField<&Step::adapter_reqs_>(VD_StepAdapterReqs, "VD_StepAdapterReqs"),
  };
  // The null last entry ends the chain: Step has no parent table.
  static const vd::FieldTable kTable{"Step", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}

int JobStep::checkpointable() const {
  // Every setting other than CKPT_NO counts as checkpointable, so a new value added to that
  // enumeration gives true here without further change.
  return step_vars_.checkpoint() != CKPT_NO;
}

// Adds only the step variables and links to the Step table for the rest, so an attribute added
// there is also found for a JobStep.
const vd::FieldTable& JobStep::fieldTable() {
  static const vd::Field kFields[] = {
      // A container: it passes a requested-attribute list, its fields are
      // chosen one by one.
      vd::contextField<&JobStep::step_vars_>(VD_StepVars, "VD_StepVars", vd::kEveryDest, vd::kKey),
  };
  // Calling Step::fieldTable() here builds the parent table first if nothing has used it yet.
  static const vd::FieldTable kTable{"JobStep", kFields, vd::countOf(kFields), &Step::fieldTable()};
  return kTable;
}
