// The job and reservation queue files: creation at start-up and the job
// and reservation numbers they hand out.
#include <errno.h>
#include <fcntl.h>

#include "schedd/lm_daemon.h"
#include "schedd/tree_lock.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/sync/lock_trace.h"

namespace {

// Opens a queue of type Q on `path`; on failure an error whose cause is
// the library's.
template <class Q>
VdError* openQueue(const string& path, Q** out, const char* fn, const char* what) {
  *out = nullptr;
  try {
    // The library creates the files owner-only whatever the mode asks:
    // they hold environments and credential data.
    *out = new Q(path.c_str(), O_RDWR | O_CREAT, 0660);
    return nullptr;
  } catch (VdError* cause) {
    VdError* e = new VdError(1, D_ALWAYS, "%s: Cannot create %s.", fn, what);
    e->setCause(cause);
    return e;
  } catch (...) {
    VdError* e = new VdError(1, D_ALWAYS, "%s: Cannot create %s.", fn, what);
    e->setCause(new VdError(1, D_ALWAYS, "%s", strerror(errno)));
    return e;
  }
}

}  // namespace

VdError* LmDaemon::createReservationQueue() {
  reservation_queue_path_ = spool_ + "/reservation_queue";
  ReservationQueue* q = nullptr;
  VdError* e = openQueue(reservation_queue_path_, &q, "VdError* LmDaemon::createReservationQueue()",
                         "reservation queue");
  if (e) return e;
  door_.setReservationQueue(q);
  return nullptr;
}

VdError* LmDaemon::createJobQueue() {
  job_queue_path_ = spool_ + "/job_queue";
  JobQueue* q = nullptr;
  VdError* e = openQueue(job_queue_path_, &q, "VdError* LmDaemon::createJobQueue()", "job queue");
  if (e) return e;
  door_.setJobQueue(q);
  return nullptr;
}

int LmDaemon::createCluster() {
  static const char* const kFn = "int LmDaemon::createCluster()";
  // A new block of numbers is recorded before the tree lock is taken: held
  // across that sync, the lock would stop every arrival and step lookup.
  door_.withJobQueue(kFn, [](JobQueue& q) { return q.reserveNumbers(); });
  int n;
  int failure;
  {
    schedd::TreeLockGuard g(globalScheddTreeLock, vd::LockMode::kWrite, kFn);
    n = door_.withJobQueue(kFn, [](JobQueue& q) { return q.getCluster(); });
    failure = errno;
  }
  // The lock's trace may change errno; GetJobid tells a full disk by it.
  errno = failure;
  return n;
}

int LmDaemon::createRid() {
  static const char* const kFn = "int LmDaemon::createRid()";
  schedd::TreeLockGuard g(globalScheddReservationTreeLock, vd::LockMode::kWrite, kFn, true);
  return door_.withReservationQueue(kFn, [](ReservationQueue& q) { return q.getCluster(); });
}
