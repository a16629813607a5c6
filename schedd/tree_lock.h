// The traced guard of the two tree locks. Their "Got" lines say
// "Got NAME lock" (and "Got share of NAME lock"), unlike the other value
// locks, so the take is traced here line by line; the release is the
// family's own "Releasing NAME".
#ifndef SCHEDD_TREE_LOCK_H
#define SCHEDD_TREE_LOCK_H

#include "vdapi/sync/lock_trace.h"

namespace schedd {

constexpr const char* kJobTreeLock = "globalScheddTreeLock";
constexpr const char* kReservationTreeLock = "globalScheddReservationTreeLock";

void treeLock(Semaphore& lock, vd::LockMode mode, const char* fn, const char* name, const char* prefix);

class TreeLockGuard {
 public:
  // The job and step trees' lock ("" prefix) or, with `reservation`, the
  // reservation tree's ("RES: ").
  TreeLockGuard(Semaphore& lock, vd::LockMode mode, const char* fn, bool reservation = false)
      : lock_(lock), fn_(fn), name_(reservation ? kReservationTreeLock : kJobTreeLock),
        prefix_(reservation ? "RES: " : "") {
    treeLock(lock_, mode, fn_, name_, prefix_);
  }
  ~TreeLockGuard() { vd::valueUnlock(lock_, fn_, name_, prefix_); }
  TreeLockGuard(const TreeLockGuard&) = delete;
  TreeLockGuard& operator=(const TreeLockGuard&) = delete;

 private:
  Semaphore& lock_;
  const char* fn_;
  const char* name_;
  const char* prefix_;
};

}  // namespace schedd

#endif
