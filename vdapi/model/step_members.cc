// The step's lock, its traced references, its place as a one-element step
// list and in the job queue file, and a job step's successors.
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/step.h"

namespace {
// The static helpers log under these names too, so lines about a null step read like those of the
// virtual methods.
const char* const kLockFn = "virtual void Step::contextLock()";
const char* const kReadLockFn = "virtual void Step::contextReadLock()";
const char* const kUnlockFn = "virtual void Step::contextUnLock()";
}  // namespace

void Step::contextLock() {
  // The value is read before the lock is held and may have changed by the time the lock is
  // granted.
  dprintfx(D_LOCKING, "%s: Attempting to lock Step %s for write, value = %d\n", kLockFn, id_.c_str(),
           step_lock_.value());
  step_lock_.p();
  dprintfx(D_LOCKING, "%s: Got Step write lock, value = %d\n", kLockFn, step_lock_.value());
}

void Step::contextReadLock() {
  dprintfx(D_LOCKING, "%s: Attempting to lock Step %s for read, value = %d\n", kReadLockFn, id_.c_str(),
           step_lock_.value());
  step_lock_.pr();
  dprintfx(D_LOCKING, "%s: Got Step read lock, value = %d\n", kReadLockFn, step_lock_.value());
}

void Step::contextUnLock() {
  // Logged while the lock is still held, since another thread may change the step once it is
  // released.
  dprintfx(D_LOCKING, "%s: Releasing lock on Step %s , value = %d\n", kUnlockFn, id_.c_str(), step_lock_.value());
  step_lock_.v();
}

// A null step is logged and nothing is locked, so the caller goes on without a lock; unlockStep
// accepts the same null, which lets lock and unlock calls stay paired.
void Step::lockStep(Step* step) {
  if (step) {
    step->contextLock();
    return;
  }
  dprintfx(D_LOCKING, "%s: Attempt to lock null Step exclusive at line %d\n", kLockFn, kNullWriteLockLine);
}

void Step::readLockStep(Step* step) {
  if (step) {
    step->contextReadLock();
    return;
  }
  dprintfx(D_LOCKING, "%s: Attempt to lock null Step shared at line %d\n", kReadLockFn, kNullReadLockLine);
}

void Step::unlockStep(Step* step) {
  if (step) {
    step->contextUnLock();
    return;
  }
  dprintfx(D_LOCKING, "%s: Attempt to release lock on null Step at line %d\n", kUnlockFn, kNullUnlockLine);
}

int Step::get_ref(const char* label) {
  int count = Context::get_ref(label);
  if (vd::debugEnabled(D_REFCOUNT)) {
    dprintfx(D_REFCOUNT, "+REF(STEP): %s: count incremented to %d, label %s.\n", id_.c_str(), count,
             label ? label : "NULL");
  }
  return count;
}

int Step::rel_ref(const char* label) {
  // The release may free the step: its id is taken first.
  string id = id_;
  int count = Context::rel_ref(label);
  if (vd::debugEnabled(D_REFCOUNT)) {
    dprintfx(D_REFCOUNT, "-REF(STEP): %s: count decremented to %d, label %s.\n", id.c_str(), count,
             label ? label : "NULL");
  }
  return count;
}

// Together with getNextJobStep this lets a lone step be walked like a list: the first call gives
// the step itself, the next gives null and ends the loop. A Step that is not a JobStep gives null
// at once, so such a loop does not run at all.
JobStep* Step::getFirstJobStep(UiLink<JobStep>*& cursor) {
  cursor = nullptr;
  return dynamic_cast<JobStep*>(this);
}

JobStep* Step::getNextJobStep(UiLink<JobStep>*& cursor) {
  cursor = nullptr;
  return nullptr;
}

void JobStep::addSucc(Step* step) {
  // Null is kept out because loops over these lists take a null element for the end.
  if (step) successors_.insert_last(step);
}

void JobStep::removeSucc(Step* step) {
  if (step) successors_.delete_elem(step);
}
