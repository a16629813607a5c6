/*
 * Ties a step to its machines by slot index and tracks the transactions in flight for it.
 * createMachineList fixes the slots; enqueueStep and dequeueStep then set the machine's Status in
 * the step's list and add or remove the step in that machine's own queue. Transactions enter
 * through enqueued and leave through dequeued or purgeTransActions, and whichever takes the entry
 * off the list gives back its reference. The slots and the transaction list have separate locks,
 * while the reported statuses and order flags rely on the caller's step lock.
 */
#include "schedd/schedd_step.h"

#include "schedd/schedd_job.h"
#include "schedd/schedd_machine.h"
#include "vdapi/framework/trans_action.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine_usage.h"
#include "vdapi/model/usage.h"
#include "vdapi/model/node.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_instance.h"
#include "vdapi/sync/lock_trace.h"

namespace {

const char* const kActiveLock = "activeTransactions lock";

bool oneOf(int state, std::initializer_list<int> states) {
  for (int s : states) {
    if (s == state) return true;
  }
  return false;
}

}  // namespace

ScheddStep::ScheddStep(Step* step) : step_(step), id_(step->id()) {
  int n = step_->machineList().count();
  if (n == 0) return;
  createMachineList();
  for (int i = 0; i < n; i++) {
    // Puts the step back into the queues of machines whose status already shows a busy state; an
    // idle one only has its state set again.
    if (Status* st = machineStatus(i)) enqueueStep(i, st->state());
  }
}

ScheddStep::~ScheddStep() {
  if (job_) job_->rel_jobRef("virtual ScheddStep::~ScheddStep()");
  // No credential proxy exists on this platform, so there is none to end.
}

void ScheddStep::createMachineList() {
  reject_index_ = -1;
  int n = step_->machineList().count();
  // Filled aside and swapped in under the mutex, so a lookup from another thread sees the whole
  // old list or the whole new one. If the walk yields fewer than `n` machines, the slots left over
  // stay null.
  std::vector<VdMachine*> machines(n, nullptr);
  reported_.assign(n, nullptr);
  order_flags_.assign(n, 0);
  StepMachineList::Link* cursor = nullptr;
  VdMachine* m = n > 0 ? step_->getFirstMachine(cursor) : nullptr;
  int set = 0;
  while (m && set < n) {
    machines[set++] = m;
    dprintfx(D_JOB | D_MACHINE, "createMachineList: Step %s on %s.\n", id_.c_str(), m->name().c_str());
    if (set < n) m = step_->getNextMachine(cursor);
  }
  std::lock_guard<std::mutex> g(machines_mutex_);
  machines_.swap(machines);
}

int& ScheddStep::orderFlags(int index) {
  if (index < 0 || index >= static_cast<int>(order_flags_.size())) {
    // Cleared on each call, so a value written through an earlier stray reference is not read back
    // later.
    spare_flags_ = 0;
    return spare_flags_;
  }
  return order_flags_[index];
}

Status*& ScheddStep::reportedStatus(int index) {
  if (index < 0 || index >= static_cast<int>(reported_.size())) {
    spare_status_ = nullptr;
    return spare_status_;
  }
  return reported_[index];
}

void ScheddStep::clearReportedStatuses() {
  for (Status*& st : reported_) st = nullptr;
}

int ScheddStep::machineCount() const {
  std::lock_guard<std::mutex> g(machines_mutex_);
  return static_cast<int>(machines_.size());
}

VdMachine* ScheddStep::machine(int index) const {
  std::lock_guard<std::mutex> g(machines_mutex_);
  if (index < 0 || index >= static_cast<int>(machines_.size())) return nullptr;
  return machines_[index];
}

Status* ScheddStep::machineStatus(int index) const {
  VdMachine* m = machine(index);
  if (!m) return nullptr;
  StepMachineList::Link* cursor = nullptr;
  // Found by machine, not by position: the slots may date from an earlier state of the step's
  // list.
  if (!step_->machineList().find(*m, cursor) || !cursor) return nullptr;
  return cursor->element->attribute;
}

// Idle states only set the Status; busy states also queue the step on the machine. A state in
// neither set changes nothing and returns the current one. Going from RUNNING to IDLE here leaves
// the queue entry in place, so dequeueStep must be used to remove it. The result is 0 when there
// is no Status to read.
int ScheddStep::enqueueStep(int index, int state) {
  VdMachine* m = machine(index);
  bool idles = oneOf(state, {Status::IDLE, Status::COMPLETE, Status::REMOVED});
  bool busies = oneOf(state, {Status::PENDING, Status::READY, Status::RUNNING, Status::COMPLETE_PENDING,
                              Status::REJECT_PENDING, Status::REMOVE_SENT, Status::VACATE_SENT, Status::VACATED,
                              Status::PREEMPTED, Status::CHECKPOINTING, Status::PREEMPT_PENDING});
  if (!idles && !busies) {
    Status* st = machineStatus(index);
    return st ? st->state() : 0;
  }
  if (!m) {
    // A slot without its machine changes nothing.
    dprintfx(D_ALWAYS, "enqueueStep: Unable to find machine object, index(%d) for non-idle step %s.\n", index,
             id_.c_str());
    return 0;
  }
  Status* st = machineStatus(index);
  if (idles) {
    if (st) st->state(state);
    return st ? st->state() : 0;
  }
  if (st) {
    st->state(state);
  } else {
    dprintfx(D_ALWAYS, "enqueueStep: Status requested for machine %s not allocated to step %s.\n", m->name().c_str(),
             id_.c_str());
  }
  // There is no check for an existing entry: two busy calls in a row leave two entries and two
  // references. A machine that is not a ScheddMachine has no queue.
  if (ScheddMachine* sm = dynamic_cast<ScheddMachine*>(m)) sm->enqueueStep(this);
  return st ? st->state() : 0;
}

void ScheddStep::dequeueStep(int index) {
  VdMachine* m = machine(index);
  if (!m) return;
  // This may release a step reference, and the step is still used on the next line, so the caller
  // must hold one of its own.
  if (ScheddMachine* sm = dynamic_cast<ScheddMachine*>(m)) sm->dequeueStep(this);
  if (Status* st = machineStatus(index)) st->state(Status::IDLE);
}

// Dequeuing first keeps one entry from becoming two. As that also sets IDLE, a state that
// enqueueStep ignores leaves the machine IDLE.
int ScheddStep::requeueStep(int index, int state) {
  dequeueStep(index);
  return enqueueStep(index, state);
}

void ScheddStep::enqueued(OutboundTransAction* tx) {
  static const char* const kFn = "void ScheddStep::enqueued(OutboundTransAction*)";
  vd::ValueLockGuard g(activeLock, vd::LockMode::kWrite, kFn, kActiveLock);
  active_.push_back(tx);
  // Counted under the lock, so dequeued cannot find the entry and release it before the reference
  // exists.
  int n = tx->get_ref(kFn);
  dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", kFn, n);
}

void ScheddStep::dequeued(OutboundTransAction* tx) {
  static const char* const kFn = "void ScheddStep::dequeued(OutboundTransAction*)";
  bool found = false;
  {
    vd::ValueLockGuard g(activeLock, vd::LockMode::kWrite, kFn, kActiveLock);
    for (auto it = active_.begin(); it != active_.end(); ++it) {
      if (*it == tx) {
        active_.erase(it);
        found = true;
        break;
      }
    }
  }
  // purgeTransActions may have emptied the list already; it then owns the reference, and a release
  // here would be one too many.
  if (!found) return;
  // Traced before the release, because the transaction may be gone after it. The lock is already
  // free by then.
  dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", kFn, tx->display_ref() - 1);
  tx->rel_ref(kFn);
}

void ScheddStep::purgeTransActions() {
  static const char* const kFn = "void ScheddStep::purgeTransActions()";
  std::vector<OutboundTransAction*> local;
  {
    vd::ValueLockGuard g(activeLock, vd::LockMode::kWrite, kFn, kActiveLock);
    // Takes the whole list in one step, then purges without the lock, since dequeued needs the
    // same lock for writing.
    local.swap(active_);
  }
  for (OutboundTransAction* tx : local) {
    // The purge settles the transaction with its queue; its dequeued then
    // finds it gone from the list, so this reference is the only one left
    // to give back here.
    tx->purge();
    dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", kFn, tx->display_ref() - 1);
    tx->rel_ref(kFn);
  }
}

int ScheddStep::activeTransactionCount() {
  activeLock.pr();
  int n = static_cast<int>(active_.size());
  activeLock.v();
  return n;
}

int ScheddStep::get_stepRef(const char* caller) {
  int n = get_ref(caller);
  dprintfx(D_LOCKING, "%s: Step %s stepRef count incremented to %d.\n", caller, id_.c_str(), n);
  return n;
}

int ScheddStep::rel_stepRef(const char* caller) {
  // The count is read beforehand because neither the record nor its id may be used after the last
  // release. It serves the traces only; rel_ref makes the actual decision.
  int n = display_ref();
  dprintfx(D_LOCKING, "%s: Step %s stepRef count decremented to %d.\n", caller, id_.c_str(), n - 1);
  if (n == 1) dprintfx(D_ALWAYS, "%s: Step %s stepRef count decremented to 0. ScheddStep deleted.\n", caller, id_.c_str());
  return rel_ref(caller);
}

void ScheddStep::initDispatchUsage(VdMachine* m) {
  if (!m) return;
  StepMachineList::Link* cursor = nullptr;
  if (!step_->machineList().find(*m, cursor) || !cursor || !cursor->element->attribute) return;
  DispatchUsage* u = new DispatchUsage();
  // A temporary reference that keeps the usage alive until both holders have taken theirs; it is
  // dropped at the end.
  u->get_ref("void ScheddStep::initDispatchUsage(VdMachine*)");
  cursor->element->attribute->dispatchUsage(u);
  step_->findMachineUsage(m)->addDispatchUsage(u);
  u->rel_ref("void ScheddStep::initDispatchUsage(VdMachine*)");
}

int ScheddStep::startProxy() {
  static const char* const kFn = "int ScheddStep::startProxy()";
  vd::ValueLockGuard g(stepLock, vd::LockMode::kWrite, kFn, "ScheddStep lock");
  dprintfx(D_ALWAYS, "ScheddStep::startProxy failed to start proxy for job step %s.\n", id_.c_str());
  return -1;
}

// A batch step uses the first master task found, walking nodes and tasks in order. An interactive
// job ignores the master mark and searches the instances of every task for task id 0.
VdMachine* ScheddStep::getPrimaryMachine() {
  Job* job = step_->job();
  bool interactive = job && job->apiFlag() == 1;
  UiLink<Node>* nc = nullptr;
  for (Node* node = step_->nodes().list().next(nc); node; node = step_->nodes().list().next(nc)) {
    UiLink<Task>* tc = nullptr;
    for (Task* task = node->tasks().list().next(tc); task; task = node->tasks().list().next(tc)) {
      if (!interactive && !task->isMaster()) continue;
      UiLink<TaskInstance>* ic = nullptr;
      for (TaskInstance* ti = task->instances().list().next(ic); ti; ti = task->instances().list().next(ic)) {
        if (!interactive || ti->taskId() == 0) return ti->machine();
      }
      // The first master task decides: without instances the answer is null, and later tasks are
      // not tried.
      if (!interactive) return nullptr;
    }
  }
  return nullptr;
}
