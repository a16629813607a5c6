// The system's locks. Every named lock is a Semaphore: p() takes it for
// write, pr() for read, v() releases. Built (1, 0) it is a free lock; (0, 0)
// is taken at birth, so the first p() waits for one v() (a signal); (0, n)
// is held shared by n, so p() waits for n v()s (a count-down). The traced
// forms and scoped guards that the system's own code uses are in
// vdapi/sync/lock_trace.h.
#ifndef VDAPI_SYNC_SEMAPHORE_H
#define VDAPI_SYNC_SEMAPHORE_H

#include "vdapi/sync/sem_internal.h"
#include "vdapi/sync/synchronization_event.h"

class Thread;

class Semaphore : public SynchronizationEvent {
 public:
  // See the header comment for what (value, count) builds.
  Semaphore(int value, int count);
  ~Semaphore() override;

  // Releases once through v(), so a subclass that changes v changes this.
  void post_ready() override;
  // Take exclusively (write); waits, with the thread control given up
  // while it blocks. REQUIRES: the caller does not hold it already.
  virtual void p();
  // Take shared (read); a waiting writer goes first.
  virtual void pr();
  // Release one hold; a free lock stays free. Any thread.
  virtual void v();
  // Release the hold of `thread` (the step lock handed between threads).
  virtual void v(Thread* thread);

  // The state for the traces: "Unlocked", "Exclusive" or "Shared".
  const char* state() const { return impl_->state(); }
  // The value word (1 free, 0 held) and the number of shared holders.
  int value() const { return impl_->value(); }
  int sharedLocks() const { return impl_->sharedLocks(); }
  // The implementation, for the holder queries. Owned by the Semaphore.
  SemInternal* internal() const { return impl_; }

 protected:
  // A lock whose implementation lets a reader that holds a share take
  // another while a writer waits (SemaphoreConfig).
  Semaphore(int value, int count, bool rereadWhileWriterWaits);
  // A Semaphore over a prepared implementation, which it then owns.
  explicit Semaphore(SemInternal* impl);

 private:
  // Every job and step holds several locks: the implementation lives in
  // the Semaphore itself unless one was handed in.
  SemInternal own_;
  SemInternal* impl_;
};

// The framework's configuration lock: transactions hold it for read, a
// reconfiguration takes it for write. A thread that already holds a share
// may take another while a writer waits (a transaction calls code that
// takes it again), which a plain Semaphore would refuse, deadlocking the
// reader behind the writer that waits for it. Built free.
class SemaphoreConfig : public Semaphore {
 public:
  SemaphoreConfig();
  // The shares of this lock the calling thread holds (a shutdown gives
  // back only a share of its own).
  int sharesHeldByCaller() const { return internal()->sharesHeldByCaller(); }
};

#endif
