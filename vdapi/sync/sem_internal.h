// The lock behind every Semaphore: a read/write lock that prefers writers
// and records its exclusive holder.
//
// Its state is two words. `value` is 1 while nobody holds the lock and 0
// while anybody does; `sharedLocks` counts the shared holders. So (0, 0) is
// held exclusively, (0, n) held shared by n, (1, 0) free. A release does not
// have to come from the thread that took the lock: a lock built taken
// ((0, 0) or (0, n)) is a signal that other threads release.
//
// Every job and step carries several of these, so a lock holds only its
// state words: the mutex that guards them and the condition on which its
// waiters sleep are one of a fixed table of wait slots, chosen by the
// lock's address and shared with the locks that fall on the same slot
// (each waiter re-tests its own lock's state when woken).
#ifndef VDAPI_SYNC_SEM_INTERNAL_H
#define VDAPI_SYNC_SEM_INTERNAL_H

#include <sys/types.h>

#include <map>
#include <memory>

class Thread;

class SemInternal {
 public:
  // `value` 1 (or more) builds the lock free, 0 (or less) taken: shared by
  // `count` holders when count > 0, else exclusively (by nobody in
  // particular: the first release frees it). With `rereadWhileWriterWaits`
  // a thread that already holds a shared lock may take another share while
  // a writer waits (the configuration lock), which a plain lock refuses so
  // that a stream of readers cannot starve a writer.
  SemInternal(int value, int count, bool rereadWhileWriterWaits = false);
  virtual ~SemInternal();
  SemInternal(const SemInternal&) = delete;
  SemInternal& operator=(const SemInternal&) = delete;

  // Takes the lock exclusively; waits while anybody holds it. A waiting
  // writer holds new readers back. A wait that blocks gives the thread
  // control up for its length (vd::BlockingRegion). Any thread.
  virtual void writeLock();
  // Takes a share; waits while a writer holds the lock or waits for it
  // (see rereadWhileWriterWaits). Blocks as writeLock does.
  virtual void readLock();
  // Ends one hold: the exclusive one, else one share. Releasing a free lock
  // changes nothing, so posts of a signal lock that nobody waited for
  // coalesce into one. Never blocks (beyond the inner mutex).
  virtual void release();
  // As release(); `thread` names the thread whose hold ends (the holder
  // record is cleared whoever calls). Null is allowed.
  virtual void release(Thread* thread);

  // "Unlocked", "Exclusive" or "Shared"; a static text. Any thread.
  // Virtual so that a lock with more to say about itself can say it; the
  // traces read it only when D_LOCKING is on.
  virtual const char* state() const;
  int value() const;
  int sharedLocks() const;
  // The exclusive holder's Thread record and kernel thread id (null and 0
  // when the lock is not held exclusively or was built taken).
  Thread* holder() const;
  pid_t holderTid() const;
  // True when the calling thread holds the lock exclusively.
  bool heldByCaller() const;
  // The shares the calling thread holds; counted only for a lock built
  // with rereadWhileWriterWaits (the configuration lock), 0 for others.
  int sharesHeldByCaller() const;

 private:
  bool canWrite() const { return value_ > 0; }
  bool canRead(pid_t me) const;
  void takeShare(pid_t me);  // under m_
  void takeWhole(pid_t me);  // under the slot's mutex
  bool rereads() const { return readers_by_tid_ != nullptr; }

  int value_;                  // under the slot's mutex, as the rest
  int shared_;
  int writers_waiting_ = 0;
  pid_t holder_tid_ = 0;
  Thread* holder_ = nullptr;
  // The shares by thread, only for a lock built with rereadWhileWriterWaits.
  const std::unique_ptr<std::map<pid_t, int>> readers_by_tid_;
};

#endif
