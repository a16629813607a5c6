// The daemon's accounting files and the end of a job in the store: the
// history settings and objects made at every configuration reading, and
// terminateJob.
//
// The objects are replaced while other threads append: each is held by a
// shared pointer, an appender copies the pointer under a small lock and
// appends through its copy, and the old object goes with its last user
// (its destructor waits for an append in progress).
#include "schedd/lm_daemon.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/history/history_file.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/sync/lock_trace.h"

int LmDaemon::send_ack(VdStream& stream, int value) { return vd::sendAck(stream, value); }

int LmDaemon::sendEndingInteger(VdStream& stream) { return vd::sendEndingInteger(stream); }

void LmDaemon::initHistoryFiles() {
  // Taken from the configuration at every reading, except the bits the
  // master switched (113, 145): those keep their value until the next
  // switch or a restart, so a SIGHUP never undoes them.
  int switched = accounting_switched_.load();
  history_.accounting.store((accountingFlags() & ~switched) | (history_.accounting.load() & switched));
  unsigned int mode = 0660;
  string permission = param("HISTORY_PERMISSION");
  if (permission.length() > 0) {
    if (VdCluster* c = VdCluster::this_cluster.load()) mode = static_cast<unsigned int>(c->CheckSetHistoryPermission(permission));
  }
  string admins = LmDaemon::adminRecipients();
  std::shared_ptr<JobHistoryFile> job;
  std::shared_ptr<ReservationHistoryFile> reservation;
  {
    // The old objects may still read the settings: they change only here,
    // and only when the configuration changed them.
    std::lock_guard<std::mutex> g(history_mu_);
    if (history_.mode != mode) history_.mode = mode;
    if (history_.admins != admins) history_.admins = admins;
  }
  string jobPath = param("HISTORY");
  string resPath = param("RESERVATION_HISTORY");
  // A new object's open cuts what looks like a torn last record: no append
  // of the old object may be half written meanwhile.
  history_append_lock_.p();
  if ((history_.accounting.load() & kAcctJob) && jobPath.length() > 0)
    job = std::make_shared<JobHistoryFile>(jobPath, history_, kHistoryTransferLimit);
  if ((history_.accounting.load() & kAcctReservation) && resPath.length() > 0)
    reservation = std::make_shared<ReservationHistoryFile>(resPath, history_, kHistoryTransferLimit);
  std::shared_ptr<JobHistoryFile> oldJob;
  std::shared_ptr<ReservationHistoryFile> oldRes;
  {
    std::lock_guard<std::mutex> g(history_mu_);
    oldJob.swap(job_history_);
    oldRes.swap(reservation_history_);
    job_history_ = job;
    reservation_history_ = reservation;
  }
  history_append_lock_.v();
  // The old objects go here, or with their last appender.
}

void LmDaemon::closeHistoryFiles() {
  std::shared_ptr<JobHistoryFile> job;
  std::shared_ptr<ReservationHistoryFile> reservation;
  std::lock_guard<std::mutex> g(history_mu_);
  job.swap(job_history_);
  reservation.swap(reservation_history_);
}

std::shared_ptr<JobHistoryFile> LmDaemon::jobHistory() {
  std::lock_guard<std::mutex> g(history_mu_);
  return job_history_;
}

std::shared_ptr<ReservationHistoryFile> LmDaemon::reservationHistory() {
  std::lock_guard<std::mutex> g(history_mu_);
  return reservation_history_;
}

void LmDaemon::switchAccounting(int bit, bool on) {
  accounting_switched_.fetch_or(bit);
  if (on) {
    history_.accounting.fetch_or(bit);
  } else {
    history_.accounting.fetch_and(~bit);
  }
  // Accounting that was off at the last reading has no object yet.
  bool missing = bit == kAcctJob ? !jobHistory() : !reservationHistory();
  if (on && missing) initHistoryFiles();
}

void LmDaemon::appendReservationHistory(Context* reservation) {
  if (!(history_.accounting.load() & kAcctReservation)) return;
  std::shared_ptr<ReservationHistoryFile> h = reservationHistory();
  if (!h) return;
  history_append_lock_.p();
  h->append(reservation);
  history_append_lock_.v();
}

int LmDaemon::terminateJob(Job* job, int flag, bool owned) {
  static const char* const kFn = "int LmDaemon::terminateJob(Job*, int)";
  string id = job->id();
  dprintfx(D_SCHEDD, "TERMINATE_JOB: Job %s is terminating.\n", id.c_str());
  if (Credential* c = job->credential()) c->proxyPurge();
  // Held from the record to the job's removal from the queue file below.
  std::unique_ptr<vd::ValueLockGuard> handover;
  if (flag && (history_.accounting.load() & kAcctJob)) {
    if (std::shared_ptr<JobHistoryFile> h = jobHistory()) {
      handover = std::make_unique<vd::ValueLockGuard>(history_handover_lock_, vd::LockMode::kRead, kFn,
                                                      "History handover");
      history_append_lock_.p();
      h->append(job);
      history_append_lock_.v();
    }
  }
  bool full = vd::debugEnabled(D_FULLDEBUG);
  int data0 = 0, file0 = 0, data1 = 0, file1 = 0;
  int rc = door_.withJobQueue(kFn, [&](JobQueue& q) {
    if (full) {
      data0 = q.dataSize();
      file0 = q.fileSize();
    }
    int r = q.terminate(*job);
    if (full) {
      data1 = q.dataSize();
      file1 = q.fileSize();
    }
    return r;
  });
  handover.reset();
  if (full) {
    dprintfx(D_FULLDEBUG,
             "%s: Job %s[%s] removed from Job Queue -- Removed data size = %d(%d), File size decreased by %d(%d)\n", kFn,
             id.c_str(), job->name().c_str(), data0 - data1, data1, file0 - file1, file1);
  }
  deleteJob(job, owned);
  return rc;
}
