// The lock trace lines. Each line is the system's own text; the state
// text and counts are read only when D_LOCKING is on, since reading them
// takes the lock's inner mutex on every take and release.
#include "vdapi/sync/lock_trace.h"

#include "vdapi/log/dprintf.h"

namespace vd {

namespace {

// Takes `lock` shared for a read, exclusively otherwise.
void take(Semaphore& lock, bool read) {
  if (read) {
    // Only a lock built to allow it grants a thread a second share while a writer waits; on a
    // plain Semaphore that thread would wait behind the writer, which waits for its first share.
    lock.pr();
  } else {
    lock.p();
  }
}

}  // namespace

void namedLock(Semaphore& lock, LockMode mode, const char* fn, const char* name) {
  const bool read = mode == LockMode::kRead;
  if (debugEnabled(D_LOCKING)) {
    if (read) {
      // The state and the count are two separate reads, each under the inner mutex, so with other
      // threads active the pair may not match, and neither predicts whether the take will wait.
      dprintfx(D_LOCKING, "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n", fn,
               name, lock.state(), lock.sharedLocks());
    } else {
      dprintfx(D_LOCKING, "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n", fn,
               name, lock.state(), lock.sharedLocks());
    }
  }
  // Outside the trace test, since the lock must be taken whether or not tracing is on.
  take(lock, read);
  if (debugEnabled(D_LOCKING)) {
    if (read) {
      // Read while the caller holds its share: the first reader of a free lock sees "Shared" and
      // 1, a writer "Exclusive" and 0.
      dprintfx(D_LOCKING, "%s : Got %s read lock.  state = %s, %d shared locks\n", fn, name, lock.state(),
               lock.sharedLocks());
    } else {
      dprintfx(D_LOCKING, "%s : Got %s write lock.  state = %s, %d shared locks\n", fn, name, lock.state(),
               lock.sharedLocks());
    }
  }
}

void namedUnlock(Semaphore& lock, const char* fn, const char* name) {
  if (debugEnabled(D_LOCKING)) {
    // Traced before v(), so the caller's own hold still counts: a sole reader logs "Shared" and 1.
    // Once v() has freed the lock, a woken thread may destroy it, so nothing may read it
    // afterwards.
    dprintfx(D_LOCKING, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", fn, name, lock.state(),
             lock.sharedLocks());
  }
  lock.v();
}

namespace {

// Family 2's take; `got` follows the name on the "Got" line (" lock" for
// the tree locks).
void valueTake(Semaphore& lock, LockMode mode, const char* fn, const char* name, const char* prefix,
               const char* got) {
  const bool read = mode == LockMode::kRead;
  if (debugEnabled(D_LOCKING)) {
    dprintfx(D_LOCKING, "%s%s: Attempting to get %s%s, value = %d\n", prefix, fn, read ? "share of " : "", name,
             lock.value());
  }
  take(lock, read);
  if (debugEnabled(D_LOCKING)) {
    // With prefix "RES: ", fn "f", name "x" and got " lock", a read take gives "RES: f: Got share
    // of x lock, value = 0". The value is 0 for shared and exclusive holds alike.
    dprintfx(D_LOCKING, "%s%s: Got %s%s%s, value = %d\n", prefix, fn, read ? "share of " : "", name, got,
             lock.value());
  }
}

}  // namespace

void valueLock(Semaphore& lock, LockMode mode, const char* fn, const char* name, const char* prefix) {
  valueTake(lock, mode, fn, name, prefix, "");
}

void treeLock(Semaphore& lock, LockMode mode, const char* fn, const char* name, const char* prefix) {
  valueTake(lock, mode, fn, name, prefix, " lock");
}

void valueUnlock(Semaphore& lock, const char* fn, const char* name, const char* prefix) {
  if (debugEnabled(D_LOCKING)) {
    dprintfx(D_LOCKING, "%s%s: Releasing %s, value = %d\n", prefix, fn, name, lock.value());
  }
  lock.v();
}

void valueTrace(const Semaphore& lock, const char* fn, const char* what, const char* prefix) {
  // Neither takes nor releases; the caller does that itself.
  if (debugEnabled(D_LOCKING)) dprintfx(D_LOCKING, "%s%s: %s, value = %d\n", prefix, fn, what, lock.value());
}

void configLock(SemaphoreConfig& lock, LockMode mode, const char* fn) {
  const bool read = mode == LockMode::kRead;
  if (debugEnabled(D_LOCKING)) {
    if (read) {
      dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n", fn,
               lock.state());
    } else {
      dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", fn,
               lock.state());
    }
  }
  take(lock, read);
  if (debugEnabled(D_LOCKING)) {
    if (read) {
      dprintfx(D_LOCKING, "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n", fn,
               lock.state(), lock.sharedLocks());
    } else {
      // No count here: an exclusive hold leaves no shared locks.
      dprintfx(D_LOCKING, "%s: Got Configuration write lock, (Current state is %s)\n", fn, lock.state());
    }
  }
}

void configUnlock(SemaphoreConfig& lock, const char* fn) {
  lock.v();
  if (debugEnabled(D_LOCKING)) {
    // Another thread may have taken the lock since v(), so this can show its hold. Undisturbed,
    // the first of two readers to leave logs "Shared" and 1, the last "Unlocked" and 0. The lock
    // must outlive this read.
    dprintfx(D_LOCKING, "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n", fn,
             lock.state(), lock.sharedLocks());
  }
}

}  // namespace vd
