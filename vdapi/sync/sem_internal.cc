#include "vdapi/sync/sem_internal.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "vdapi/sync/blocking_region.h"
#include "vdapi/sync/thread.h"

namespace {

pid_t myTid() {
  thread_local pid_t tid = static_cast<pid_t>(gettid());
  return tid;
}

// The wait slots: a lock's state is guarded by its slot's mutex and its
// waiters (readers and writers alike) sleep on the slot's condition. A
// slot outlives every lock, so a release may notify after the woken
// thread has destroyed the lock. 1024 slots keep unrelated locks from
// meeting often; the mutex is held only to read or change a state.
struct alignas(64) WaitSlot {
  std::mutex m;
  std::condition_variable cv;
};

constexpr unsigned kSlotCount = 1024;

WaitSlot& slotOf(const SemInternal* lock) {
  static WaitSlot slots[kSlotCount];
  uintptr_t a = reinterpret_cast<uintptr_t>(lock);
  return slots[((a >> 4) ^ (a >> 14)) % kSlotCount];
}

// Waits, with `lk` held on entry and on return, until `ready()` holds.
template <typename Ready>
void waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Ready ready) {
  // The control goes before the wait and comes back after the mutex is let
  // go, so a thread never holds this mutex while it waits for the control
  // (the control holder may be on its way here).
  if (!Thread::holdsControl()) {
    cv.wait(lk, ready);
    return;
  }
  // A thread of the daemon's code takes the lock only once it holds the
  // control again. Were the lock taken first, its holder would wait for
  // the control behind every other thread, each of which runs until it
  // meets this lock and gives the control up: every hand-over of the lock
  // would cost a whole round of the control's waiters. Taken with the
  // control, a lock is held only across code that runs, and those who find
  // it free never wait.
  for (;;) {
    lk.unlock();
    {
      vd::BlockingRegion region;
      lk.lock();
      cv.wait(lk, ready);
      lk.unlock();
    }
    lk.lock();
    if (ready()) return;
  }
}

}  // namespace

SemInternal::SemInternal(int value, int count, bool rereadWhileWriterWaits)
    : value_(value > 0 ? 1 : 0),
      shared_(value > 0 || count < 0 ? 0 : count),
      readers_by_tid_(rereadWhileWriterWaits ? std::make_unique<std::map<pid_t, int>>() : nullptr) {}

SemInternal::~SemInternal() {}

bool SemInternal::canRead(pid_t me) const {
  if (value_ > 0) return writers_waiting_ == 0 || (rereads() && readers_by_tid_->count(me));
  if (shared_ == 0) return false;  // held exclusively
  // Held shared: a waiting writer holds new readers back, so that a stream
  // of readers cannot keep it out for ever.
  if (writers_waiting_ == 0) return true;
  return rereads() && readers_by_tid_->count(me) > 0;
}

void SemInternal::writeLock() {
  const pid_t me = myTid();
  WaitSlot& slot = slotOf(this);
  std::unique_lock<std::mutex> lk(slot.m);
  if (canWrite()) {
    takeWhole(me);
    return;
  }
  // Counted before the wait, so that readers arriving from now on queue
  // behind this writer.
  writers_waiting_++;
  waitUntil(lk, slot.cv, [&] { return canWrite(); });
  writers_waiting_--;
  takeWhole(me);
}

void SemInternal::readLock() {
  const pid_t me = myTid();
  WaitSlot& slot = slotOf(this);
  std::unique_lock<std::mutex> lk(slot.m);
  if (canRead(me)) {
    takeShare(me);
    return;
  }
  waitUntil(lk, slot.cv, [&] { return canRead(me); });
  takeShare(me);
}

void SemInternal::takeShare(pid_t me) {
  value_ = 0;
  shared_++;
  if (rereads()) (*readers_by_tid_)[me]++;
}

void SemInternal::takeWhole(pid_t me) {
  value_ = 0;
  holder_ = Thread::currentThread();
  holder_tid_ = me;
}

void SemInternal::release() {
  const pid_t me = myTid();
  WaitSlot& slot = slotOf(this);
  std::lock_guard<std::mutex> lk(slot.m);
  if (value_ > 0) return;  // already free: posts coalesce
  if (shared_ > 0) {
    shared_--;
    if (rereads()) {
      auto it = readers_by_tid_->find(me);
      if (it != readers_by_tid_->end() && --it->second == 0) readers_by_tid_->erase(it);
    }
    if (shared_ > 0) return;
  } else {
    holder_ = nullptr;
    holder_tid_ = 0;
  }
  value_ = 1;
  // Woken under the mutex: a woken thread may destroy the lock (an Event
  // going away) as soon as it has it, so nothing here touches the lock
  // after the mutex is let go. Every sleeper of the slot wakes and
  // re-tests its own lock: a waiting writer goes first, as readers are let
  // in only when none waits (canRead).
  slot.cv.notify_all();
}

void SemInternal::release(Thread* /*thread*/) { release(); }

const char* SemInternal::state() const {
  std::lock_guard<std::mutex> lk(slotOf(this).m);
  if (value_ > 0) return "Unlocked";
  return shared_ > 0 ? "Shared" : "Exclusive";
}

int SemInternal::value() const {
  std::lock_guard<std::mutex> lk(slotOf(this).m);
  return value_;
}

int SemInternal::sharedLocks() const {
  std::lock_guard<std::mutex> lk(slotOf(this).m);
  return shared_;
}

Thread* SemInternal::holder() const {
  std::lock_guard<std::mutex> lk(slotOf(this).m);
  return holder_;
}

pid_t SemInternal::holderTid() const {
  std::lock_guard<std::mutex> lk(slotOf(this).m);
  return holder_tid_;
}

bool SemInternal::heldByCaller() const {
  const pid_t me = myTid();
  std::lock_guard<std::mutex> lk(slotOf(this).m);
  return value_ == 0 && shared_ == 0 && holder_tid_ == me;
}

int SemInternal::sharesHeldByCaller() const {
  if (!rereads()) return 0;
  std::lock_guard<std::mutex> g(slotOf(this).m);
  auto it = readers_by_tid_->find(myTid());
  return it == readers_by_tid_->end() ? 0 : it->second;
}
