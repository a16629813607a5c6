// ScheddStep: the queue daemon's record beside each step it holds. It
// carries the step's machines (one slot per machine of the step's machine
// list, the index every per-machine array and order uses), the orders in
// flight for it, the status each machine last reported and the step lock
// under which the state machine changes the step.
//
// References: the Context count. The step tree holds one, each machine
// queue that lists the step one, each thread and transaction working on
// it one. The release that reaches 0 deletes the record and gives back its
// job reference. A ScheddStep is never sent or stored; only its Step is.
#ifndef SCHEDD_SCHEDD_STEP_H
#define SCHEDD_SCHEDD_STEP_H

#include <memory>
#include <mutex>
#include <vector>

#include "vdapi/base/vd_string.h"
#include "vdapi/model/context.h"
#include "vdapi/model/task_vars.h"
#include "vdapi/sync/semaphore.h"

class GetDceProcess;
class OutboundTransAction;
class ScheddJob;
class Status;
class Step;

class VdMachine;

// The record's flag bits.
// Order flags, per machine.
enum ScheddOrderFlag : int {
  SORDER_VERIFY = 0x4,  // a verification is outstanding
  SORDER_START = 0x10,  // a start order is outstanding
};

enum ScheddStepFlag : int {
  SSTEP_NOT_TO_RUN = 0x1,
  SSTEP_PURGING = 0x2,
  SSTEP_REMOVING = 0x8,
  SSTEP_FROM_QUEUE_FILE = 0x20,
};

class ScheddStep : public Context {
 public:
  // Copies the step's id, builds the machine slots from its machine list
  // and registers the step with each machine its machine status asks for.
  explicit ScheddStep(Step* step);
  ~ScheddStep() override;

  // Never routed, never stored.
  int encode(VdStream&) override { return 1; }
  int decode(VD_Specification, VdStream&) override { return 1; }
  int insert(VD_Specification, Element*) override { return 1; }
  Element* fetch(VD_Specification) override { return nullptr; }
  Element* fetch(const char* name) override { return Context::fetch(name); }

  // The per-machine bookkeeping. None takes a lock of the step: the caller
  // holds the step lock.
  // Rebuilds the machine slots from the step's machine list.
  void createMachineList();
  // Sets machine `index`'s status to `state` where that state asks for it
  // and registers the step with the machine for the states that keep a
  // machine busy. The machine's status state afterwards; -1 for a missing
  // machine.
  int enqueueStep(int index, int state);
  void dequeueStep(int index);
  int requeueStep(int index, int state);

  // An outbound transaction of the step put on a queue, and finished.
  void enqueued(OutboundTransAction* tx);
  void dequeued(OutboundTransAction* tx);
  // Purges every active transaction (each settled once by its queue).
  void purgeTransActions();
  int activeTransactionCount();

  // The step reference with its traces.
  int get_stepRef(const char* caller);
  int rel_stepRef(const char* caller);

  // A new dispatch usage for machine `m`: attached to m's Status in the
  // step's machine list and added to the step's usage record of m, each
  // holding a reference. Nothing when m is not listed.
  void initDispatchUsage(VdMachine* m);
  // No credential proxy exists on this platform: logs and returns -1.
  int startProxy();
  GetDceProcess* proxy() const { return proxy_; }
  // The machine of the master task's first instance (of task 0 for an
  // interactive job); null when none.
  VdMachine* getPrimaryMachine();

  Step* step() const { return step_; }
  const string& id() const { return id_; }
  ScheddJob* jobRecord() const { return job_; }
  // Takes over one job reference (the tree's insert hands it over).
  void setJobRecord(ScheddJob* job) { job_ = job; }
  int flags() const { return flags_; }
  void setFlag(int bits) { flags_ |= bits; }
  void clearFlag(int bits) { flags_ &= ~bits; }
  int machineCount() const;
  VdMachine* machine(int index) const;
  // The Status of machine `index` in the step's machine list; null when
  // the machine is missing or not listed.
  Status* machineStatus(int index) const;
  int rejectCount() const { return reject_count_; }
  void addReject() { reject_count_++; }
  void setRejectCount(int n) { reject_count_ = n; }
  int rejectIndex() const { return reject_index_; }
  void setRejectIndex(int i) { reject_index_ = i; }
  // The per-machine arrays have the length of the machine list at the
  // last createMachineList; an index outside them answers a slot of its
  // own that nothing reads (orders of an earlier dispatch can outlive a
  // new, shorter list).
  int& orderFlags(int index);
  Status*& reportedStatus(int index);
  // Forgets the reported statuses: the machine list that owns them goes
  // with the dispatch data.
  void clearReportedStatuses();
  // The step's end was counted in its job (set with the count), and told
  // to the negotiator and the user (so the end is never told twice).
  bool endCounted() const { return end_counted_; }
  void setEndCounted() { end_counted_ = true; }
  bool endTold() const { return end_told_; }
  void setEndTold() { end_told_ = true; }
  // Stored accounting reports since the step's usage total was last
  // recomputed (under the step lock).
  // A received job's re-parse: the master task's values as they came,
  // kept while the proxy's job replaces the step, then given to every task
  // of it and dropped. Null for a local step.
  TaskVars* savedTaskVars() const { return saved_task_vars_.get(); }
  void saveTaskVars(std::unique_ptr<TaskVars> vars) { saved_task_vars_ = std::move(vars); }
  void dropSavedTaskVars() { saved_task_vars_.reset(); }
  int usageUpdates() const { return usage_updates_; }
  void setUsageUpdates(int n) { usage_updates_ = n; }

  Semaphore stepLock{1, 0};        // "ScheddStep lock": the state machine's
  Semaphore executableLock{1, 0};  // "executable lock": the spool files
  Semaphore activeLock{1, 0};      // "activeTransactions lock": active_

 private:
  Step* step_;
  string id_;
  ScheddJob* job_ = nullptr;
  int flags_ = 0;
  // Orders' transactions look their machine up from their own threads,
  // without the step lock, while a new dispatch may rebuild the list: a
  // leaf mutex keeps those lookups whole (machines themselves are never
  // freed).
  mutable std::mutex machines_mutex_;
  std::vector<VdMachine*> machines_;
  std::vector<OutboundTransAction*> active_;  // under activeLock, one reference each
  std::vector<Status*> reported_;
  int reject_count_ = 0;
  int reject_index_ = -1;
  std::vector<int> order_flags_;
  GetDceProcess* proxy_ = nullptr;
  bool end_counted_ = false;
  bool end_told_ = false;
  int usage_updates_ = 0;
  int spare_flags_ = 0;
  Status* spare_status_ = nullptr;
  std::unique_ptr<TaskVars> saved_task_vars_;
};

#endif
