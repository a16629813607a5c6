// The traced guard of the queue daemon's two tree locks: the job and step
// trees' and the reservation tree's ("RES: " in front of each line). Their
// lines are the library's tree-lock lines (vd::treeLock).
#ifndef SCHEDD_TREE_LOCK_H
#define SCHEDD_TREE_LOCK_H

#include "vdapi/sync/lock_trace.h"

namespace schedd {

constexpr const char* kJobTreeLock = "globalScheddTreeLock";
constexpr const char* kReservationTreeLock = "globalScheddReservationTreeLock";

class TreeLockGuard : public vd::TreeLockGuard {
 public:
  // The job and step trees' lock or, with `reservation`, the reservation
  // tree's.
  TreeLockGuard(Semaphore& lock, vd::LockMode mode, const char* fn, bool reservation = false)
      : vd::TreeLockGuard(lock, mode, fn, reservation ? kReservationTreeLock : kJobTreeLock,
                          reservation ? "RES: " : "") {}
};

}  // namespace schedd

#endif
