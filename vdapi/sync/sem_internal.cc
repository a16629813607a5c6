#include "vdapi/sync/sem_internal.h"

#include <unistd.h>

#include "vdapi/sync/blocking_region.h"
#include "vdapi/sync/thread.h"

namespace {

pid_t myTid() {
  thread_local pid_t tid = static_cast<pid_t>(gettid());
  return tid;
}

}  // namespace

SemInternal::SemInternal(int value, int count, bool rereadWhileWriterWaits)
    : value_(value > 0 ? 1 : 0), shared_(value > 0 || count < 0 ? 0 : count), reread_(rereadWhileWriterWaits) {}

SemInternal::~SemInternal() {}

bool SemInternal::canRead(pid_t me) const {
  if (value_ > 0) return writers_waiting_ == 0 || (reread_ && readers_by_tid_.count(me));
  if (shared_ == 0) return false;  // held exclusively
  // Held shared: a waiting writer holds new readers back, so that a stream
  // of readers cannot keep it out for ever.
  if (writers_waiting_ == 0) return true;
  return reread_ && readers_by_tid_.count(me) > 0;
}

void SemInternal::writeLock() {
  const pid_t me = myTid();
  std::unique_lock<std::mutex> lk(m_);
  if (canWrite()) {
    takeWhole(me);
    return;
  }
  // Counted before the wait, so that readers arriving from now on queue
  // behind this writer.
  writers_waiting_++;
  // The control goes before the wait and comes back after the mutex is let
  // go, so a thread never holds this mutex while it waits for the control
  // (the control holder may be on its way here).
  lk.unlock();
  vd::BlockingRegion region;
  lk.lock();
  writers_cv_.wait(lk, [&] { return canWrite(); });
  writers_waiting_--;
  takeWhole(me);
  lk.unlock();
}

void SemInternal::readLock() {
  const pid_t me = myTid();
  std::unique_lock<std::mutex> lk(m_);
  if (canRead(me)) {
    takeShare(me);
    return;
  }
  lk.unlock();
  vd::BlockingRegion region;
  lk.lock();
  readers_cv_.wait(lk, [&] { return canRead(me); });
  takeShare(me);
  lk.unlock();  // before the region ends: the control is taken without m_
}

void SemInternal::takeShare(pid_t me) {
  value_ = 0;
  shared_++;
  if (reread_) readers_by_tid_[me]++;
}

void SemInternal::takeWhole(pid_t me) {
  value_ = 0;
  holder_ = Thread::currentThread();
  holder_tid_ = me;
}

void SemInternal::release() {
  const pid_t me = myTid();
  std::lock_guard<std::mutex> lk(m_);
  if (value_ > 0) return;  // already free: posts coalesce
  if (shared_ > 0) {
    shared_--;
    if (reread_) {
      auto it = readers_by_tid_.find(me);
      if (it != readers_by_tid_.end() && --it->second == 0) readers_by_tid_.erase(it);
    }
    if (shared_ > 0) return;
  } else {
    holder_ = nullptr;
    holder_tid_ = 0;
  }
  value_ = 1;
  // Woken under the mutex: a woken thread may destroy the lock (an Event
  // going away) as soon as it has it, so nothing here may touch the lock
  // after the mutex is let go. A waiting writer goes first; readers are let
  // in only when none waits (canRead), so waking both is enough.
  writers_cv_.notify_one();
  readers_cv_.notify_all();
}

void SemInternal::release(Thread* /*thread*/) { release(); }

const char* SemInternal::state() const {
  std::lock_guard<std::mutex> lk(m_);
  if (value_ > 0) return "Unlocked";
  return shared_ > 0 ? "Shared" : "Exclusive";
}

int SemInternal::value() const {
  std::lock_guard<std::mutex> lk(m_);
  return value_;
}

int SemInternal::sharedLocks() const {
  std::lock_guard<std::mutex> lk(m_);
  return shared_;
}

Thread* SemInternal::holder() const {
  std::lock_guard<std::mutex> lk(m_);
  return holder_;
}

pid_t SemInternal::holderTid() const {
  std::lock_guard<std::mutex> lk(m_);
  return holder_tid_;
}

bool SemInternal::heldByCaller() const {
  const pid_t me = myTid();
  std::lock_guard<std::mutex> lk(m_);
  return value_ == 0 && shared_ == 0 && holder_tid_ == me;
}

int SemInternal::sharesHeldByCaller() const {
  std::lock_guard<std::mutex> g(m_);
  auto it = readers_by_tid_.find(myTid());
  return it == readers_by_tid_.end() ? 0 : it->second;
}
