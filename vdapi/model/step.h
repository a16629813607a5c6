// Step: one step of a job, type 50. JobStep, the library's concrete step,
// adds the step's variables (stepVars()). Decoders make steps through
// Step::_allocFcn, which a daemon replaces at start-up (the starter with
// its own step class); what it makes must be a JobStep, as the step list
// holds JobSteps.
//
// What travels where is the field table's (job_routes.h): the state, the
// flag word and the queue daemon's bookkeeping are not taken from a user
// proxy or a starter, the dispatch data reach a queue daemon only from the
// central manager or another queue daemon. Not thread-safe: the holder of
// the job guards its steps.
//
// The checkpoint marks, the NQS words, the Sky Loom allocation, the
// preemption, the usage totals and the switch table are held only once set
// (step_groups.h): their reads give the defaults, their non-const
// accessors and setters make them.
#ifndef VDAPI_MODEL_STEP_H
#define VDAPI_MODEL_STEP_H

#include <vector>

#include "common/context_list.h"
#include "common/vector.h"
#include "vdapi/model/adapter_req.h"
#include "vdapi/model/node.h"
#include "vdapi/model/rusage.h"
#include "vdapi/model/context.h"
#include "vdapi/model/lazy_group.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/step_groups.h"
#include "vdapi/model/step_machines.h"
#include "vdapi/model/step_vars.h"
#include "vdapi/model/switch_table.h"
#include "vdapi/parse/expr_context.h"
#include "vdapi/sync/semaphore.h"

class Job;
class JobQueue;
class JobStep;
class MachineUsage;
class RemoteCmdParms;
class StepList;
class StepScheduleResult;

// Asked for every adapter of a step (Step::traverseAdapters): 0 stops the
// walk at that adapter, 1 goes on. `caller` names the user in traces.
class StepAdapterFunctor {
 public:
  explicit StepAdapterFunctor(const char* caller) : caller_(caller) {}
  virtual ~StepAdapterFunctor() = default;
  virtual int operator()(VdAdapter* adapter) = 0;
  const string& caller() const { return caller_; }

 private:
  string caller_;
};

class Step : public Context, public vd::ExprContext {
 public:
  Step() {}
  int sub_type() const override { return kTypeStep; }
  const char* type_name() const override { return "Step"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  // What decoders make for type 50: by default a new JobStep. Replace it
  // before any thread decodes.
  static Step* (*_allocFcn)();

  // A decoded step is refused (0, logged) when its state or previous
  // state is outside 0-22, its mode outside 0-4, or its id is not empty and
  // lacks the "host.job.step" dots. 1 otherwise.
  int verify_content() override;
  // Points the task instances and node machine usages at the machine
  // records of their names: the step's own machine list first, else the
  // machine index (never creating one). Called by verify_content; a step
  // class that skips the checks calls it itself.
  void bindMachines();

  // The step's lock (write, read, release), traced at D_LOCKING with the
  // step id and the lock's value. The static forms take a step that may
  // be null: that is traced with the line of the attempt and nothing is
  // locked.
  void contextLock() override;
  void contextReadLock() override;
  void contextUnLock() override;
  static void lockStep(Step* step);
  static void readLockStep(Step* step);
  static void unlockStep(Step* step);
  static constexpr int kNullWriteLockLine = 1363;
  static constexpr int kNullReadLockLine = 1366;
  static constexpr int kNullUnlockLine = 1369;

  // Context's reference count, traced at D_REFCOUNT with the step id and
  // `label` ("+REF(STEP)", "-REF(STEP)"). Each returns the new count.
  int get_ref(const char* label);
  int rel_ref(const char* label);

  // A step is a one-element step list: the first step is the step itself
  // (when it is a JobStep), there is no next one.
  JobStep* getFirstJobStep(UiLink<JobStep>*& cursor);
  JobStep* getNextJobStep(UiLink<JobStep>*& cursor);
  int size() const { return 1; }
  // The step in the job queue file: JobQueue::store(Step&) and
  // JobQueue::fetch(Step&). Their results. Defined beside the queue
  // (job_queue.cc), so a program that never opens a queue links no store.
  int addToQueue(JobQueue& queue);
  int getFromQueue(JobQueue& queue);

  // For ContextList: the key is the step id; enableRoute asks the running
  // transaction (1 outside one).
  Element* key() { return Element::allocate_string(id_); }
  int matches(Element* key);
  int enableRoute();

  // "host.job.step"; the host may contain dots.
  const string& id() const { return id_; }
  void setId(const string& id) { id_ = id; }
  // The job's part of the id: the text before the last dot ("" without).
  string jobId() const;
  int number() const { return number_; }
  void setNumber(int n) { number_ = n; }
  const string& name() const { return name_; }
  void setName(const string& name) { name_ = name; }
  // The job holding this step (set when it joins a step list); not owned.
  Job* job() const { return job_; }
  void setJob(Job* job) { job_ = job; }

  int state() const { return state_; }
  int prevState() const { return prev_state_; }
  // Sets the state, keeping the one before as the previous state.
  void setState(int state);
  // vd::stepStateName of the state, or of `code`.
  const char* stateName() const;
  static const char* stateName(int code);
  unsigned flags() const { return flags_; }
  void setFlags(unsigned flags) { flags_ = flags; }
  // User hold is USER_HOLD; system hold SYSTEM_HOLD or MOVE_JOB_HOLD.
  bool userHeld() const { return (flags_ & USER_HOLD) != 0; }
  bool systemHeld() const { return (flags_ & (SYSTEM_HOLD | MOVE_JOB_HOLD)) != 0; }
  int mode() const { return mode_; }  // StepMode
  void setMode(int mode) { mode_ = mode; }
  int prio() const { return prio_; }  // user priority 0-100
  void setPrio(int prio) { prio_ = prio; }
  int sysprio() const { return sysprio_; }
  // The parts of the system priority: the user's, the group's and the
  // class's.
  int userSysprio() const { return user_sysprio_; }
  int groupSysprio() const { return group_sysprio_; }
  int classSysprio() const { return class_sysprio_; }
  void setClassSysprio(int v) { class_sysprio_ = v; }
  void setSysprio(int v) { sysprio_ = v; }
  int qSysprio() const { return q_sysprio_; }
  int prevQSysprio() const { return prev_q_sysprio_; }
  void setQSysprio(int v);
  // The order of dispatch: the q_sysprio (larger first).
  int dispatchOrder() const { return q_sysprio_; }

  // The texts of StepTextsGroup: read without making the group; a setter
  // makes it only for a text that is not empty.
  const string& dependency() const { return texts_.read().dependency; }
  void setDependency(const string& v) { setText(&StepTextsGroup::dependency, v); }
  // The tracker program and its arguments (the job command file's tracker).
  const string& tracker() const { return texts_.read().tracker; }
  void setTracker(const string& v) { setText(&StepTextsGroup::tracker, v); }
  const string& trackerArgs() const { return texts_.read().tracker_arg; }
  void setTrackerArgs(const string& v) { setText(&StepTextsGroup::tracker_arg, v); }
  string& umask() { return umask_; }
  int sharing() const { return sharing_; }
  void setSharing(int v) { sharing_ = v; }
  const string& taskGeometry() const { return texts_.read().task_geometry; }
  void setTaskGeometry(const string& v) { setText(&StepTextsGroup::task_geometry, v); }
  int largePage() const { return large_page_; }
  void setLargePage(int v) { large_page_ = v; }
  int preemptable() const { return preemptable_; }
  void setPreemptable(int v) { preemptable_ = v; }
  // The resource set (RsetType and, for RSET_USER_DEFINED, its name) and
  // the MCM affinity choices: memory, SNI, allocation.
  int rsetType() const { return rset_type_; }
  void setRsetType(int type) { rset_type_ = type; }
  const string& rsetName() const { return texts_.read().rset_name; }
  void setRsetName(const string& v) { setText(&StepTextsGroup::rset_name, v); }
  int mcmOption(int i) const { return i >= 0 && i < 3 ? mcm_options_[i] : 0; }
  void setMcmOption(int i, int v) {
    if (i >= 0 && i < 3) mcm_options_[i] = v;
  }
  // Whether the step's resource set asks for memory affinity: MCM affinity
  // with memory required or preferred, never with mcm_mem_none.
  bool needsMemoryAffinity() const {
    return rset_type_ == RSET_MCM_AFFINITY && (mcm_options_[0] == MCM_REQUIRED || mcm_options_[0] == MCM_PREFERRED);
  }
  int execFactor() const { return exec_factor_; }
  void setExecFactor(int v) { exec_factor_ = v; }

  // Times in seconds since the epoch, 0 when not reached.
  int dispatchTime() const { return dispatch_time_; }
  void setDispatchTime(int t) { dispatch_time_ = t; }
  int startTime() const { return start_time_; }
  void setStartTime(int t) { start_time_ = t; }
  int completionDate() const { return completion_time_; }
  void setCompletionDate(int t) { completion_time_ = t; }
  int completionCode() const { return completion_code_; }
  void setCompletionCode(int code) { completion_code_ = code; }
  int dispatchCount() const { return dispatch_count_; }
  void setDispatchCount(int n) { dispatch_count_ = n; }
  string& message() { return message_; }
  // The number of machines assigned.
  int hostCount() const { return host_count_; }
  void setHostCount(int n) { host_count_ = n; }
  string& reservationId() { return reservation_id_; }
  string& requestedReservationId() { return requested_res_id_; }
  string& preemptingId() { return preempt_.write().preempting_id; }
  string& preemptReason() { return preempt_.write().reason; }
  Vector<string>& preemptWaitList() { return preempt_.write().wait_list; }
  const string& preemptingId() const { return preempt_.read().preempting_id; }
  const string& preemptReason() const { return preempt_.read().reason; }

  // NQS steps (mode 3): a word, the submit queue, the query queues and a
  // further text, as the NQS reader recorded them.
  int nqsFlag() const { return nqs_.read().flag; }
  void setNqsFlag(int v) { nqs_.write().flag = v; }
  string& nqsSubmitQueue() { return nqs_.write().submit_queue; }
  string& nqsQueryQueues() { return nqs_.write().query_queues; }
  string& nqsText() { return nqs_.write().text; }
  bool isNQS() const { return mode_ == MODE_NQS; }

  int checkpointing() const { return ckpt_.read().checkpointing; }
  // The checkpoint times by CkptTime: start, last good, elapse, last
  // failed, accumulated (seconds; 0 when not set).
  enum CkptTime : int { kCkptStart = 0, kCkptGood = 1, kCkptElapse = 2, kCkptFailed = 3, kCkptAccumulated = 4 };
  int ckptTime(int which) const { return which >= 0 && which < 5 ? ckpt_.read().times[which] : 0; }
  void setCkptTime(int which, int t) {
    if (which >= 0 && which < 5) ckpt_.write().times[which] = t;
  }
  void setCheckpointing(int flag) { ckpt_.write().checkpointing = flag; }
  string& ckptRequesterHost() { return ckpt_.write().requester_host; }
  const string& ckptRequesterHost() const { return ckpt_.read().requester_host; }
  int ckptRequesterPort() const { return ckpt_.read().requester_port; }  // < 0: nobody waits
  void setCkptRequesterPort(int port) { ckpt_.write().requester_port = port; }
  // The checkpoint order waiting to be sent (CkptParms type, 0 none), the
  // kind of the order in progress, and the running word (1 while a
  // checkpoint runs on the machines).
  int ckptPendingType() const { return ckpt_.read().pending_type; }
  void setCkptPendingType(int t) { ckpt_.write().pending_type = t; }
  int ckptOrderType() const { return ckpt_.read().order_type; }
  void setCkptOrderType(int t) { ckpt_.write().order_type = t; }
  int ckptRunning() const { return ckpt_.read().running; }
  void setCkptRunning(int v) { ckpt_.write().running = v; }
  // The checkpoint times: the start of the one in progress and the start
  // of the last one that succeeded (seconds, 0 none).
  int ckptStartTime() const { return ckptTime(kCkptStart); }
  void setCkptStartTime(int t) { setCkptTime(kCkptStart, t); }
  int ckptGoodTime() const { return ckptTime(kCkptGood); }
  void setCkptGoodTime(int t) { setCkptTime(kCkptGood, t); }
  // The route back to the cluster whose command asked for the checkpoint
  // (owned; null for a local request). The setter deletes the one held.
  RemoteCmdParms* ckptRemoteRoute() const { return ckpt_remote_route_; }
  void setCkptRemoteRoute(RemoteCmdParms* route);
  // The central manager's schedule result (owned; null unless a job query
  // asked for it: only its answer carries one). The setter deletes the
  // one held.
  StepScheduleResult* scheduleResult() const { return schedule_result_; }
  void setScheduleResult(StepScheduleResult* result);
  ~Step() override;

  // Task instances of this step on the receiving machine, set by the
  // machine daemon before it hands the step to a starter.
  int startdTaskCount() const { return startd_task_count_; }
  void setStartdTaskCount(int n) { startd_task_count_ = n; }
  // The user environment exits are configured for this step (set by the
  // queue daemon at start, read by the starter). A field of its own: flag
  // bit 0x1 is STEP_REJECTED.
  int ueExitsConfigured() const { return ue_exits_configured_; }
  void setUeExitsConfigured(int v) { ue_exits_configured_ = v; }
  // The Sky Loom partition the step was given (dispatch data).
  string& skPartition() { return sky_.write().partition; }
  const string& skPartition() const { return sky_.read().partition; }
  // The Sky Loom allocation the central manager gave the step.
  int skJobState() const { return sky_.read().job_state; }
  int skSize() const { return sky_.read().size; }
  int skShape(int axis) const {
    const StepSkyLoomGroup& sk = sky_.read();
    return axis == 0 ? sk.shape_x : axis == 1 ? sk.shape_y : sk.shape_z;
  }
  int skConnection() const { return sky_.read().connection; }
  int skPartitionState() const { return sky_.read().partition_state; }
  // Above 0 once the step holds a partition: the allocated size.
  int skAllocated() const { return sky_.read().partition.empty() ? 0 : sky_.read().size; }
  void setSkAllocation(int jobState, int size, int x, int y, int z, int connection, const string& partition,
                       int partitionState) {
    StepSkyLoomGroup& sk = sky_.write();
    sk.job_state = jobState;
    sk.size = size;
    sk.shape_x = x;
    sk.shape_y = y;
    sk.shape_z = z;
    sk.connection = connection;
    sk.partition = partition;
    sk.partition_state = partitionState;
  }
  // Non-empty only when the starter restarts from a checkpoint file.
  const string& restartFile() const { return texts_.read().restart_file; }
  void setRestartFile(const string& v) { setText(&StepTextsGroup::restart_file, v); }

  // The step's node kinds and adapter requirements, owned.
  ContextList<Node>& nodes() { return nodes_; }
  ContextList<AdapterReq>& adapterReqs() { return adapter_reqs_; }
  // The step's usage totals (the tasks' own and the starters'), kept by
  // the queue daemon from the machines' reports.
  Rusage& stepRusage() { return usage_.write().step; }
  Rusage& starterRusage() { return usage_.write().starter; }
  const Rusage& stepRusage() const { return usage_.read().step; }
  const Rusage& starterRusage() const { return usage_.read().starter; }

  // The machines the step was given, each with its Status; owned.
  StepMachineList& machineList() { return machines_; }
  // The first and next machine of the list; `cursor` starts null. Null at
  // the end.
  VdMachine* getFirstMachine(StepMachineList::Link*& cursor);
  VdMachine* getNextMachine(StepMachineList::Link*& cursor);
  // The master task: the task of parallel type MASTER in the first node
  // that has one; null when none.
  Task* masterTask();

  // Drops what the central manager attached for the current dispatch:
  // dispatch time, machines with their statuses, host count, the nodes'
  // machine usages, the tasks' instances, the preemption and Sky Loom
  // allocation and the bound reservation. The next dispatch starts clean.
  void removeDispatchData();
  // The same, the bound reservation kept: a step queued back to Idle, or
  // given a new dispatch, stays bound until JobBind changes the binding.
  void clearDispatchKeepingReservation();
  // Readies a vacated step to be queued back to Idle: the dispatch data
  // (its bound reservation kept) and the run's own marks (start time,
  // startd task count, restart file, checkpointing) go.
  void restoreStepToIdle();

  // Sums the usage of the current dispatch over the machine list into the
  // step's totals: the steps' usages into stepRusage(), the starters'
  // into starterRusage(). A machine without a usage adds nothing.
  void recalcUsageTotal();
  // 1 when the master task's machine agrees with the machine list: the
  // machine of every instance of the master task is the list's first
  // machine. A step without a master task agrees; so does one with no
  // machines and no master instance. 0 (the refusal logged) when the list
  // is empty but the master has an instance, when the master has no
  // instance but the list has machines, or when a master instance names
  // another machine.
  int verifyMasterMachine();
  // Log the machine list (name and status per machine) and the machines
  // the task instances were given, at D_ALWAYS.
  void displayMachineList();
  void displayAssignedMachines();
  // The usage record of machine `m` for this step, made on first use; the
  // step owns it. Null for a null machine.
  MachineUsage* findMachineUsage(VdMachine* m);
  // Appends the step's printout to `out`, one item a line: the id, the
  // state, the flag word, the dispatch time, then each machine with its
  // status. The queue daemon's SIGHUP dump.
  void printMe(string& out);

  // The step's switch table (dispatch data).
  VdSwitchTable& switchTable() { return switch_.write().table; }
  const VdSwitchTable& switchTable() const { return switch_.read().table; }
  // Rebuilds the switch table from the task instances: one entry per
  // adapter usage in user-space mode with a window. Returns the entry
  // count.
  int buildSwitchTable();
  void displaySwitchTable();
  // Calls `f` for every adapter the step's task instances use (the
  // instance's own adapter records, else the adapter of the usage's name
  // on the instance's machine), nodes in order; the adapter at which `f`
  // answered 0, or null when the walk went through.
  VdAdapter* traverseAdapters(StepAdapterFunctor& f);

  // The space the step's executables need in an execute directory, in KB
  // (rounded up): each distinct executable of its tasks counted once.
  long long execSize();

  // Expression names of a step (without regard to case): StepId,
  // StepName, JobName, Owner, UserPrio, Mode (integers and texts); a
  // JobStep adds Class, Group, Account and ImageSize. None of them is a
  // machine's name, so a START expression evaluated over the step and
  // then the machine reads each from its own side.
  vd::ExprValue exprLookup(const char* name) const override;

 protected:
  string id_;
  int number_ = 0;
  string name_;
  Job* job_ = nullptr;
  int state_ = STATE_IDLE;
  int prev_state_ = STATE_IDLE;
  unsigned flags_ = 0;
  int mode_ = MODE_SERIAL;
  int prio_ = 50;
  int sysprio_ = 0;
  int user_sysprio_ = 0;
  int group_sysprio_ = 0;
  int class_sysprio_ = 0;
  int q_sysprio_ = 0;
  int prev_q_sysprio_ = 0;
  vd::LazyGroup<StepTextsGroup> texts_;
  string umask_;
  int sharing_ = SHARED;
  int exec_factor_ = 1;
  int large_page_ = LARGE_PAGE_N;
  int preemptable_ = 1;
  vd::LazyGroup<StepPreemptGroup> preempt_;
  string reservation_id_;
  string requested_res_id_;
  int dispatch_time_ = 0;
  int start_time_ = 0;
  int completion_time_ = 0;
  int completion_code_ = 0;
  int dispatch_count_ = 0;
  string message_;
  int host_count_ = 0;
  vd::LazyGroup<StepCkptGroup> ckpt_;
  RemoteCmdParms* ckpt_remote_route_ = nullptr;
  StepScheduleResult* schedule_result_ = nullptr;
  vd::LazyGroup<StepNqsGroup> nqs_;
  int rset_type_ = RSET_NONE;
  int mcm_options_[3] = {0, 0, 0};  // memory, SNI, allocation
  vd::LazyGroup<StepSkyLoomGroup> sky_;
  int startd_task_count_ = 0;
  int ue_exits_configured_ = 0;
  ContextList<Node> nodes_;
  ContextList<AdapterReq> adapter_reqs_;
  StepMachineList machines_;
  std::vector<MachineUsage*> machine_usages_;  // owned; the queue daemon's only
  vd::LazyGroup<StepUsageGroup> usage_;
  vd::LazyGroup<StepSwitchGroup> switch_;
  Semaphore step_lock_{1, 0};

 private:
  static int& ckptTimeSlot(Context& c, int i);
  static int readCkptTime(Context& c, int i);
  static int& mcmSlot(Context& c, int i);
  void setText(string StepTextsGroup::*member, const string& v) { texts_.set(member, v); }
  // The field table's paths into the groups.
  template <auto M>
  using Texts = vd::InGroup<&Step::texts_, M>;
  template <auto M>
  using Ckpt = vd::InGroup<&Step::ckpt_, M>;
  template <auto M>
  using Nqs = vd::InGroup<&Step::nqs_, M>;
  template <auto M>
  using Sky = vd::InGroup<&Step::sky_, M>;
  template <auto M>
  using Preempt = vd::InGroup<&Step::preempt_, M>;
  template <auto M>
  using Usage = vd::InGroup<&Step::usage_, M>;
  template <auto M>
  using Switch = vd::InGroup<&Step::switch_, M>;
};

class JobStep : public Step {
 public:
  JobStep() {}
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  StepVars& stepVars() { return step_vars_; }
  // For reading: the groups that are not held are not made.
  const StepVars& vars() const { return step_vars_; }
  // The steps that depend on this one (not owned).
  void addSucc(Step* step);
  void removeSucc(Step* step);
  UiList<Step>& successors() { return successors_; }

  // Data codes read by the C query interface (see docs/data-model-jobs.md).
  const string& jobClass() { return step_vars_.jobClass(); }
  // 1 unless checkpointing is NO.
  int checkpointable() const;
  long long ckptTimeLimitHard() const { return vars().ckptTimeLimit().hard(); }
  long long ckptTimeLimitSoft() const { return vars().ckptTimeLimit().soft(); }

  vd::ExprValue exprLookup(const char* name) const override;

  // Applies one modification the central manager accepted (vdmodify):
  // `word` is its kind (VdModifyKind) with, for a wall-clock extension
  // (kind 3, `value` in minutes), kModifyHard and kModifySoft naming the
  // limits it extends, current and original alike (vd::extendedLimit).
  // `value` is an int element, an int64 for the sizes (an int is widened),
  // a string for kinds 4, 5, 9 and 11. Every daemon that keeps a copy of
  // the step calls it, so the copies read alike; storing the step and
  // whatever the daemon keeps beside it are the caller's. Logs each change
  // under D_FULLDEBUG. false, nothing changed, for an unknown kind, a value
  // of another type, or a shape that is not three numbers.
  bool applyModification(int word, Element* value);

 private:
  StepVars step_vars_;
  UiList<Step> successors_;
};

#endif
