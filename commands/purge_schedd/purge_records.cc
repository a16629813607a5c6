/*
 * Keeps the reference counts and queues that tie jobs, steps and machines together during the
 * purge. Placing an order sets the machine's Status in the step and puts the step on that
 * machine's queue, which holds a reference; dequeuing undoes both. When a step's last reference
 * goes, it leaves its job's list and releases the PurgeJob, whose own last release deletes the
 * Job. Step ids of one host can also be gathered from a machine's run classes.
 */
#include "commands/purge_schedd/purge_records.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine_resources.h"
#include "vdapi/model/step_list.h"
#include "vdapi/net/resolver.h"
#include "vdapi/queue/machine_queue_set.h"

namespace purge {

bool isFinalState(int state) { return state == kStepCompleted || state == kStepRemoved || state == kStepNotRun; }

}  // namespace purge

// ---- PurgeJob ----

PurgeJob::PurgeJob(Job* job) : job_(job), step_count_(job->stepCount()) {}

// Reached only from rel_ref at 0. The API queue is deleted before job_, because its host and port
// are read from the job.
PurgeJob::~PurgeJob() {
  // A job with an API process had its own queue to the submitting
  // program's port; it goes with the job.
  if (job_->apiFlag() == 1) {
    if (auto* m = dynamic_cast<VdMachine*>(Machine::find_machine(job_->submitHost().c_str()))) {
      m->deleteQueue("API", job_->apiPort(), SOCK_TYPE_STREAM);
    }
  }
  delete job_;
}

int PurgeJob::get_ref(const char* caller) {
  int n;
  {
    std::lock_guard<std::mutex> g(ref_lock_);
    n = ++ref_count_;
  }
  dprintfx(D_LOCKING | D_NOHEADER, "%s: Job %s, jobRef count incremented to %d.\n", caller, job_->id().c_str(), n);
  return n;
}

int PurgeJob::rel_ref(const char* caller) {
  // The id first: the release may delete the job.
  string id = job_->id();
  // The count is copied under the lock and judged outside it, because deleting the object inside
  // that block would destroy a mutex the guard still holds.
  int n;
  {
    std::lock_guard<std::mutex> g(ref_lock_);
    n = --ref_count_;
  }
  if (n < 0) {
    fprintf(stderr, "%s: Job %s, jobRef count decremented to %d: released more often than taken.\n", caller,
            id.c_str(), n);
    abort();
  }
  if (n == 0) {
    dprintfx(D_LOCKING | D_NOHEADER, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", caller, id.c_str(),
             n);
    delete this;
  } else {
    dprintfx(D_LOCKING | D_NOHEADER, "%s: Job %s, jobRef count decremented to %d.\n", caller, id.c_str(), n);
  }
  return n;
}

int PurgeJob::display_ref() {
  std::lock_guard<std::mutex> g(ref_lock_);
  return ref_count_;
}

// True for the one call that brings the count to step_count_: in a job of three steps, the third.
// A step counted twice would make it come true too early.
bool PurgeJob::countEndedStep() {
  std::lock_guard<std::mutex> g(ref_lock_);
  return ++ended_steps_ == step_count_;
}

int PurgeJob::endedSteps() {
  std::lock_guard<std::mutex> g(ref_lock_);
  return ended_steps_;
}

void PurgeJob::leaveStepList(PurgeStep* step) {
  std::lock_guard<std::mutex> g(list_lock_);
  job_->stepList().removeStep(step);
}

// ---- PurgeStep ----

Step* PurgeStep::createPurgeStep() { return new PurgeStep(); }

PurgeStep::~PurgeStep() {
  if (purge_job_) {
    // Must come before rel_ref, which may delete the PurgeJob and with it the list.
    purge_job_->leaveStepList(this);
    purge_job_->rel_ref("virtual PurgeStep::~PurgeStep()");
  }
}

int PurgeStep::get_ref(const char* caller) {
  int n = Step::get_ref(caller);
  dprintfx(D_LOCKING | D_NOHEADER, "%s: Step %s reference count incremented to %d\n", caller, id().c_str(), n);
  return n;
}

int PurgeStep::rel_ref(const char* caller) {
  string gone = id();
  int n = Step::rel_ref(caller);
  dprintfx(D_LOCKING | D_NOHEADER, "%s: Step %s reference count decremented to %d\n", caller, gone.c_str(), n);
  return n;
}

Status* PurgeStep::statusOf(VdMachine* machine) {
  if (!machine) return nullptr;
  StepMachineList::Link* cursor = nullptr;
  if (!machineList().find(*machine, cursor) || !cursor) return nullptr;
  return cursor->element->attribute;
}

// Nothing checks for an entry already in the queue, so a second call would queue the step and take
// a reference again; requeueStep avoids this by dequeuing first.
int PurgeStep::enqueueStep(VdMachine* machine, int code) {
  Status* st = statusOf(machine);
  if (!st) return -1;
  if (code == Status::PENDING || code == Status::REMOVE_SENT) {
    st->state(code);
    if (auto* pm = dynamic_cast<PurgeMachine*>(machine)) pm->enqueueStep(this);
  } else if (code == Status::REMOVED) {
    st->state(code);
  }
  return st->state();
}

// The queue's reference may be released here while the step is still needed to reset its Status,
// so the caller must hold a reference of its own.
void PurgeStep::dequeueStep(VdMachine* machine) {
  if (!machine) return;
  if (auto* pm = dynamic_cast<PurgeMachine*>(machine)) pm->dequeueStep(this);
  if (Status* st = statusOf(machine)) st->state(Status::IDLE);
}

int PurgeStep::requeueStep(VdMachine* machine, int code) {
  dequeueStep(machine);
  return enqueueStep(machine, code);
}

// ---- PurgeMachine ----

Machine* PurgeMachine::allocateMachine(const string& name) { return new PurgeMachine(name); }

PurgeMachine::~PurgeMachine() {
  std::lock_guard<std::mutex> g(lock_);
  step_queue_.destroy();
}

void PurgeMachine::enqueueStep(PurgeStep* step) {
  step->get_ref("virtual void PurgeMachine::enqueueStep(PurgeStep*)");
  std::lock_guard<std::mutex> g(lock_);
  step_queue_.insert_last(step);
}

void PurgeMachine::dequeueStep(PurgeStep* step) {
  bool removed;
  {
    std::lock_guard<std::mutex> g(lock_);
    UiLink<PurgeStep>* cursor = nullptr;
    removed = step_queue_.delete_elem(step, cursor) != nullptr;
  }
  // Done outside the lock because this may delete the step, whose destructor takes the job's
  // locks.
  if (removed) step->rel_ref("virtual void PurgeMachine::dequeueStep(PurgeStep*)");
}

int PurgeMachine::queuedSteps() {
  std::lock_guard<std::mutex> g(lock_);
  return step_queue_.count();
}

namespace {

bool allDigits(const std::string& s) {
  // An empty part is refused, so ids such as "node1..0" or "node1.5." are skipped.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

void PurgeMachine::getTargetStepIds(const string& target, Vector<string>& out) {
  VdRunpolicy* policy = runPolicy();
  if (!policy) return;
  UiLink<VdRunclass>* cursor = nullptr;
  while (VdRunclass* rc = policy->runClasses().list().next(cursor)) {
    Vector<string>& ids = rc->stepIds();
    for (int i = 0; i < ids.size(); ++i) {
      // "host.job.step": with a bare prefix "node1" would take
      // "node10.5.0", so the host is compared whole.
      std::string id = ids[i].c_str();
      // Searching from the right lets the host itself contain dots. For "node10.5.0", last is 8
      // and middle is 6, giving host "node10", job "5" and number "0"; "5.0" is added only if the
      // target compares equal to "node10".
      size_t last = id.rfind('.');
      if (last == std::string::npos || last == 0) continue;
      size_t middle = id.rfind('.', last - 1);
      if (middle == std::string::npos || middle == 0) continue;
      std::string job = id.substr(middle + 1, last - middle - 1);
      std::string number = id.substr(last + 1);
      if (!allDigits(job) || !allDigits(number)) continue;
      std::string host = id.substr(0, middle);
      if (vd::nameCompare(host.c_str(), target.c_str()) != 0) continue;
      out.insert(string((job + "." + number).c_str()));
    }
  }
}
