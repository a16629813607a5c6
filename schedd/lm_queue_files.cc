// The job and reservation queue files: creation at start-up and the job
// and reservation numbers they hand out.
#include <errno.h>
#include <fcntl.h>

#include <cstring>
#include <fstream>
#include <string>

#include "schedd/lm_daemon.h"
#include "schedd/tree_lock.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/history/history_reader.h"
#include "vdapi/mail/local_mailer.h"
#include "vdapi/store/durable_file.h"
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
  string mark = numberMarkPath();
  if (mark.length() > 0) {
    q->setNumbersHook([mark](int bound) {
      if (vd::writeFileDurably(mark.c_str(), std::to_string(bound) + "\n", 0644) != 0) {
        dprintfx(D_ALWAYS, "Cannot record the job number bound %d in %s: %s\n", bound, mark.c_str(), strerror(errno));
      }
    });
  }
  q->setLostHook([](const string& why) { mailLostJobQueue(why); });
  door_.setJobQueue(q);
  return nullptr;
}

string LmDaemon::numberMarkPath() {
  string log = param("LOG");
  return log.length() > 0 ? log + "/Vandl_schedd.numbers" : string("");
}

void LmDaemon::startNumbersAboveEarlierOnes() {
  static const char* const kFn = "void LmDaemon::startNumbersAboveEarlierOnes()";
  int above = 0;  // every number up to this one may have been handed out
  string mark = numberMarkPath();
  if (mark.length() > 0) {
    std::ifstream in(mark.c_str());
    int bound = 0;
    if (in >> bound && bound > 1) above = bound - 1;
  }
  bool fresh = door_.withJobQueue(kFn, [](JobQueue& q) { return q.numbersFresh() ? 1 : 0; }) == 1;
  string history = param("HISTORY");
  if (fresh && history.length() > 0) {
    string why;
    int highest = vd::highestJobNumber(history, OfficialHostname.c_str(), &why);
    if (highest < 0) dprintfx(D_ALWAYS, "%s: %s\n", kFn, why.c_str());
    if (highest > above) above = highest;
  }
  int next = door_.withJobQueue(kFn, [](JobQueue& q) { return q.nextNumber(); });
  if (above > 0 && next >= 0 && next <= above) {
    dprintfx(D_ALWAYS, "Job numbers continue after %d, the highest this daemon may have handed out before%s.\n", above,
             fresh ? " (the job queue is new)" : "");
    if (door_.withJobQueue(kFn, [above](JobQueue& q) { return q.setCluster(above); }) != 0) {
      dprintfx(D_ALWAYS, "%s: cannot record the next job number %d: %s\n", kFn, above + 1, strerror(errno));
    }
  }
}

void LmDaemon::mailLostJobQueue(const string& why) {
  dprintfx(D_ALWAYS,
           "The job queue is lost (%s): no job is taken and no change is stored until the queue daemon is started "
           "again; queries are answered from what it holds.\n",
           why.c_str());
  string recipients = adminRecipients();
  if (recipients.length() == 0) return;
  LocalMailer mail;
  if (mail.initialize(recipients, "", "Vandrel Problem\n") == 0) return;
  mail.append_line("The job queue of the Vandl_schedd on %s is lost: %s.\n", OfficialHostname.c_str(), why.c_str());
  mail.append_line("It takes no job and stores no change until it is started again; the jobs it held are not in\n");
  mail.append_line("any job queue file now. Queries are answered from what it holds.\n");
  mail.send();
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
