// Start-up recovery: the reservation and job queue files are read back
// into the trees, and every stored step is brought in line with the
// machines by its stored state. Recovery never resets a step: a step that
// was running stays in its state and is verified with its machines, so a
// restart never starts a step twice.
#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "schedd/lm_daemon.h"
#include "schedd/schedd_job.h"
#include "schedd/schedd_machine.h"
#include "schedd/schedd_step.h"
#include "schedd/spool_names.h"
#include "schedd/step_transactions.h"
#include "schedd/tree_lock.h"
#include "vdapi/base/times.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/queue/machine_queue.h"
#include "vdapi/queue/machine_queue_set.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/sync/thread.h"

using schedd::TreeLockGuard;

namespace {

// A queue the start-up scan could not read to its end (a damaged page):
// starting with part of it would lose the rest without a word, so the
// start is refused as for a file refused at its open, with what the full
// check of the file finds (`found`, deleted here).
void logUnreadQueue(const char* prefix, const char* fn, const char* what, int err, VdError* found) {
  dprintfx(D_ALWAYS, "%s%s: The %s could not be read to its end: %s.\n", prefix, fn, what, strerror(err));
  // `found` is null when the full check names no error of its own; the log then holds just the
  // read error and the closing line.
  if (found) {
    string text;
    found->explain(text);
    dprintfx(D_ALWAYS, "%s%s\n", prefix, text.c_str());
    delete found;
  }
  // Ends with the same words openQueue uses when a queue file is refused at its open, so both
  // refusals read alike in the log.
  dprintfx(D_ALWAYS, "%s%s: Cannot create %s.\n", prefix, fn, what);
}

}  // namespace
using vd::LockMode;

namespace {

// Comparison for reservation_path_. The key must point to a string object, not to its characters,
// because it is cast back to string* here.
int reservation_compare(void* entry, void* key) {
  return reservation_id_compare(static_cast<Reservation*>(entry)->id(), *static_cast<string*>(key));
}

// Work for one startJobStatusCommand thread: a step and the index of one of its machines. It
// travels with a step reference that doScanQueueJob took; the thread gives back the reference and
// deletes the record.
struct StatusWork {
  ScheddStep* step;
  int index;
};

// Thread body for one machine status that was stored but not yet applied. doScanQueueJob holds the
// same stepLock for write while it starts these threads, so the command runs only after the scan
// has finished with the step.
void startJobStatusCommand(void* arg) {
  StatusWork* w = static_cast<StatusWork*>(arg);
  LmDaemon* d = LmDaemon::theLmDaemon;
  {
    vd::ValueLockGuard g(w->step->stepLock, LockMode::kWrite, "startJobStatusCommand", "ScheddStep lock");
    if (d) d->jobStatusCommand(w->step, w->index);
  }
  // Released only after the guard's block has ended: the lock lives inside the step, so the step
  // must outlive the unlock.
  w->step->rel_stepRef("startJobStatusCommand");
  delete w;
}

}  // namespace

// ---- reservations ----

int LmDaemon::scanQueueReservation(Reservation* r) {
  static const char* const kFn = "static int LmDaemon::scanQueueReservation(Reservation*)";
  LmDaemon* d = theLmDaemon;
  BT_Path::Path path(0, 5);
  // The queue scan hands over ownership of `r`: it is either entered in the tree or, as a
  // duplicate, deleted here. The caller, readReservationQueue, holds the reservation tree lock for
  // write, so the lookup and the insertion that uses the same path see one unchanged tree.
  if (d->reservation_path_.locate_value(path, &r->id(), reservation_compare)) {
    dprintfx(D_ALWAYS, "RES: %s: Reservation %s is a duplicate; not entered.\n", kFn, r->id().c_str());
    delete r;
    return 0;
  }
  d->reservation_path_.insert_element(path, r);
  // This reference belongs to the tree; runShutdown gives it back when it takes the element out.
  r->get_ref(kFn);
  dprintfx(D_QUEUE | D_RESERVATION,
           "RES: LmDaemon::scanQueueReservation: Reservation %s has been added to "
           "globalScheddReservationTreePath(size=%d).\n",
           r->id().c_str(), d->reservation_tree_.count());
  if (vd::debugEnabled(D_RESERVATION)) dprintfx(D_RESERVATION, "\n%s\n", r->to_string().c_str());
  return 0;
}

// Fills the reservation tree from its queue file through scanQueueReservation, under the tree's
// write lock. A negative scan result ends the daemon, after a full check of the file has supplied
// the detail for the log.
void LmDaemon::readReservationQueue() {
  static const char* const kFn = "void LmDaemon::readReservationQueue()";
  int scanned = 0;
  {
    TreeLockGuard g(globalScheddReservationTreeLock, LockMode::kWrite, kFn, true);
    dprintfx(D_RESERVATION, "RES: Calling LmDaemon::readReservationQueue\n");
    int data = 0, file = 0;
    scanned = door_.withReservationQueue(kFn, [&](ReservationQueue& q) {
      int n = q.scan(scanQueueReservation);
      data = q.dataSize();
      file = q.fileSize();
      return n;
    });
    if (scanned >= 0) {
      dprintfx(D_RESERVATION, "RES: %s: Reservation Queue scanned -- Data size = %d, File size = %d\n", kFn, data,
               file);
    }
  }
  if (scanned < 0) {
    // After the tree lock is given back: the shutdown empties the trees.
    int e = errno;
    VdError* found = nullptr;
    door_.withReservationQueue(kFn, [&found](ReservationQueue& q) {
      found = q.check();
      return 0;
    });
    logUnreadQueue("RES: ", kFn, "reservation queue", e, found);
    // This is LmDaemon::exit, not the C library's. It goes through runShutdown, which takes the
    // reservation tree lock for write and finishes with _exit, so control does not come back here.
    exit(1);
  }
}

// ---- jobs ----

int LmDaemon::jobFromSpool(Job* job) {
  // Scan callback that only collects. Jobs wait in startup_jobs_, outside the trees, so that
  // dropUnfinishedArrivals can still delete one outright before anything else refers to it.
  theLmDaemon->startup_jobs_.insert_last(job);
  return 0;
}

namespace {

// The spool's executables as base names, read in one pass: a stat per job
// was a quarter of the start-up with 100,000 queued jobs. False when the
// directory cannot be read.
bool listExecutables(const string& spool, std::unordered_set<std::string>& names) {
  DIR* dir = opendir(spool.c_str());
  if (dir == nullptr) return false;
  while (struct dirent* e = readdir(dir)) {
    spool::SpoolName name;
    // A file whose name is marked as still being received is left out, so a job with nothing but
    // such a file counts as missing its executable.
    if (spool::parse(e->d_name, &name) && name.kind == spool::kExecutable && !name.receiving) names.insert(e->d_name);
  }
  closedir(dir);
  return true;
}

}  // namespace

// Removes jobs whose arrival was cut short, from both the queue file and startup_jobs_. It must
// run before doScanQueueJob enters the jobs in the trees, since it deletes the Job objects
// directly.
void LmDaemon::dropUnfinishedArrivals() {
  static const char* const kFn = "void LmDaemon::dropUnfinishedArrivals()";
  std::unordered_set<std::string> present;
  bool listed = listExecutables(spool_, present);
  auto inSpool = [&](int key, int n) {
    string path = spool::executableName(spool_, key, n);
    // Without a listing each file is looked up by itself. Taking an unreadable directory for an
    // empty one would drop every untouched job that has an executable.
    if (!listed) {
      struct stat st;
      return stat(path.c_str(), &st) == 0;
    }
    // The listing holds base names while executableName gives a path, so the directory part is cut
    // off before the lookup.
    const char* slash = strrchr(path.c_str(), '/');
    return present.count(slash ? slash + 1 : path.c_str()) > 0;
  };
  // Jobs are gathered first and deleted after the walk, because deleting one under the cursor
  // would break the iteration. `why` runs parallel to `gone`: entry i is the reason for job i.
  std::vector<Job*> gone;
  UiLink<Job>* cursor = nullptr;
  std::vector<const char*> why;
  for (Job* j = startup_jobs_.next(cursor); j; j = startup_jobs_.next(cursor)) {
    LmJob* lm = dynamic_cast<LmJob*>(j);
    bool numberedHere = j->scheddHost() == OfficialHostname;
    // A job forwarded here to be sent on is this queue's only once its
    // receipt is stored (the forward's last commit before its answer).
    if (!numberedHere && lm && (lm->heldToSend() || lm->moveOutcomeStored())) {
      int receipt = door_.withJobQueue(kFn, [j](JobQueue& q) { return q.hasReceiptForJob(j->id()); });
      // Only a definite 0 drops the job. Any other answer, a negative one included, keeps it.
      if (receipt == 0) {
        gone.push_back(j);
        why.push_back("it was forwarded here and has no receipt");
      }
      continue;
    }
    // The executable rule holds for every job numbered here, one that
    // names other clusters too; a job received from another cluster keeps
    // its files under the key its receiver gave it.
    bool arrivedHere = numberedHere && j->apiFlag() != 1;
    // Starts false for a job without steps, so such a job is kept. One step that is not idle, or
    // was dispatched before, is enough to keep the whole job: two idle steps with dispatch counts
    // 0 and 1 give false at the second.
    bool untouched = j->stepCount() > 0;
    UiLink<JobStep>* sc = nullptr;
    for (JobStep* s = j->firstStep(sc); s && untouched; s = j->nextStep(sc)) {
      untouched = s->state() == STATE_IDLE && s->dispatchCount() == 0;
    }
    if (!arrivedHere || !untouched) continue;
    bool missing = false;
    // Stops at the first gap: with two executables and only number 0 in the spool, `missing` turns
    // true at n = 1. A job with no executables never enters the loop and is kept.
    for (int n = 0; n < j->executableCount() && !missing; n++) missing = !inSpool(j->queueKey(), n);
    if (missing) {
      gone.push_back(j);
      why.push_back("its executables are not in the spool");
    }
  }
  for (size_t i = 0; i < gone.size(); i++) {
    Job* j = gone[i];
    dprintfx(D_ALWAYS, "%s: Job %s never finished arriving (%s); removed.\n", kFn, j->id().c_str(), why[i]);
    // The stored copy goes first, while the Job that terminate needs still exists; then the list
    // entry, and the object last.
    door_.withJobQueue(kFn, [j](JobQueue& q) { return q.terminate(*j); });
    UiLink<Job>* at = nullptr;
    startup_jobs_.delete_elem(j, at);
    delete j;
  }
}

int LmDaemon::sweepReceipts(time_t now) {
  static const char* const kFn = "int LmDaemon::sweepReceipts(time_t)";
  // Widened before the multiplication so that the product is not computed in int. If kReceiptDays
  // were 10, a `now` of 1000000 would give 1000000 - 864000 = 136000 as the limit.
  long long before = static_cast<long long>(now) - static_cast<long long>(kReceiptDays) * 86400;
  int swept = door_.withJobQueue(kFn, [before](JobQueue& q) { return q.sweepReceipts(before); });
  if (swept < 0) {
    dprintfx(D_ALWAYS, "%s: The transfer receipts older than %d days cannot be removed: %s.\n", kFn, kReceiptDays,
             strerror(errno));
  } else if (swept > 0) {
    dprintfx(D_FULLDEBUG, "%s: %d transfer receipts older than %d days removed.\n", kFn, swept, kReceiptDays);
  }
  // Stored whatever the result, so a failed sweep moves the time on as well.
  last_receipt_sweep_.store(static_cast<long long>(now));
  return swept;
}

// Rebuilds the job and step trees from the queue file. The order matters: unfinished arrivals are
// dropped while jobs are still only in startup_jobs_, then each remaining job is entered, and
// steps are requeued once all the jobs have been through doScanQueueJob.
void LmDaemon::readJobQueue() {
  static const char* const kFn = "void LmDaemon::readJobQueue()";
  startup_jobs_.destroy();
  if (door_.withJobQueue(kFn, [](JobQueue& q) { return q.scan(jobFromSpool); }) < 0) {
    // Saved before the check below, whose own file access may change errno.
    int e = errno;
    VdError* found = nullptr;
    door_.withJobQueue(kFn, [&found](JobQueue& q) {
      found = q.check();
      return 0;
    });
    logUnreadQueue("", kFn, "job queue", e, found);
    exit(1);
  }
  sweepReceipts(time(nullptr));
  dropUnfinishedArrivals();
  // A failure here is only logged; the start goes on with the jobs as read.
  if (removeJobFilesFromSpool() != 0) {
    dprintfx(D_FULLDEBUG, "%s: Error during recovery processing of jcf and executable files.\n", kFn);
  }
  while (Job* j = startup_jobs_.delete_first()) doScanQueueJob(j);
  resumeMetricJobs();
  resumeMoves();
  if (vd::debugEnabled(D_FULLDEBUG)) {
    int data = 0, file = 0;
    door_.withJobQueue(kFn, [&](JobQueue& q) {
      data = q.dataSize();
      file = q.fileSize();
      return 0;
    });
    dprintfx(D_FULLDEBUG, "%s: Job Queue scanned -- Data size = %d, File size = %d\n", kFn, data, file);
  }
  requeueAllSteps();
}

// Enters one stored job in the trees, then follows up each of its steps by stored state: unapplied
// machine statuses are handed to threads, steps that hold machines are verified, and ended steps
// have their machines told to remove files.
void LmDaemon::doScanQueueJob(Job* job) {
  static const char* const kFn = "void LmDaemon::doScanQueueJob(Job*)";
  LmJob* lm = dynamic_cast<LmJob*>(job);
  int refused = insertJob(lm, 1);
  if (!refused) markEndedBeforeRestart(job);
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* st = job->firstStep(cursor); st; st = job->nextStep(cursor)) {
    if (st->dispatchTime() != 0) {
      char buf[kNlsTimeSize];
      dprintfx(D_SCHEDD, "doScanQueue: Step %s was dispatched at %s.\n", st->id().c_str(),
               NLS_Time_r(buf, st->dispatchTime()));
    }
    ScheddStep* s = findStep(st->id(), kFn);
    if (!s) continue;
    {
      vd::ValueLockGuard g(s->stepLock, LockMode::kWrite, "doScanQueueStep", "ScheddStep lock");
      for (int i = 0; i < s->machineCount(); i++) {
        Status* ms = s->machineStatus(i);
        if (!ms || !ms->notApplied()) continue;
        // Taken for the thread before it starts, because this method may give back its own
        // reference before the thread runs.
        s->get_stepRef("doScanQueueStep");
        StatusWork* w = new StatusWork{s, i};
        int rc = Thread::start(Thread::default_attrs, startJobStatusCommand, w, 1, "startJobStatusCommand");
        // A result of -99 is not treated as a failure, as in shutdownInBackground. Unless the
        // start failed, `w` and the extra reference belong to startJobStatusCommand and must not
        // be touched here.
        if (rc < 0 && rc != -99) {
          dprintfx(D_ALWAYS, "doScanQueueJob: Cannot start thread to update status for step %s.  rc = %d\n",
                   s->id().c_str(), rc);
          // The thread body will not run, so its two duties, deleting the record and giving back
          // the reference, are done here.
          delete w;
          s->rel_stepRef("doScanQueueStep");
        } else {
          dprintfx(D_SCHEDD, "doScanQueueJob: Thread TI-%d successfully started to perform jobStatusCommand.\n", rc);
        }
      }
      Step* step = s->step();
      dprintfx(D_ALWAYS, "doScanQueueJob: Step %s is marked %s.\n", s->id().c_str(), step->stateName());
      int state = step->state();
      // States in neither branch, such as idle, need no message to machines here; requeueAllSteps
      // deals with them later.
      if (vd::holdsDispatchMachines(state)) {
        verifyJobStatus(s);
      } else if (state == STATE_COMPLETED || state == STATE_REMOVED) {
        for (int i = 0; i < s->machineCount(); i++) {
          VdMachine* m = s->machine(i);
          if (!m) continue;
          RmStartdFilesOutboundTransaction* t = new RmStartdFilesOutboundTransaction(s);
          // Holds the transaction across the queueing, so it cannot vanish before rel_ref even if
          // the queue is done with it at once.
          t->get_ref(kFn);
          queueStepOrder(t, m);
          t->rel_ref(kFn);
        }
      }
    }
    // Gives back the reference that came with findStep, after the guard has released the step's
    // lock.
    s->rel_stepRef("doScanQueueStep");
  }
  // A refused job stays the caller's: the file keeps it, the trees do not.
  if (refused) {
    dprintfx(D_ALWAYS, "%s: Job %s from the job queue file is not entered.\n", kFn, job->id().c_str());
    delete job;
  }
}

// Marks the job's record when every step was already final in the queue file. A job with no steps
// is not marked, nor is one with a completed and an idle step. It needs the record insertJob
// entered, so it is called only for accepted jobs.
void LmDaemon::markEndedBeforeRestart(Job* job) {
  bool allFinal = job->stepCount() > 0;
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* st = job->firstStep(cursor); st && allFinal; st = job->nextStep(cursor)) {
    int state = st->state();
    allFinal = state == STATE_COMPLETED || state == STATE_REMOVED || state == STATE_NOT_RUN;
  }
  if (!allFinal) return;
  string id = job->id();
  if (ScheddJob* record = findJob(id)) {
    record->setEndedBeforeRestart();
    record->rel_jobRef("void LmDaemon::markEndedBeforeRestart(Job*)");
  }
}

// Works in two passes: steps are collected under the tree's read lock, then requeued one by one
// under their own locks. The tree lock is thus not held while waiting for a step lock or during
// requeueStep.
void LmDaemon::requeueAllSteps() {
  static const char* const kFn = "void LmDaemon::requeueAllSteps()";
  std::vector<ScheddStep*> steps;
  {
    TreeLockGuard g(globalScheddTreeLock, LockMode::kRead, kFn);
    steps.reserve(step_tree_.count());
    BT_Path::Path path(0, 5);
    for (void* e = step_path_.locate_first(path); e; e = step_path_.locate_next(path)) {
      ScheddStep* s = static_cast<ScheddStep*>(e);
      // Keeps the step alive once the tree lock is released, even if it leaves the tree before its
      // turn.
      s->get_stepRef(kFn);
      steps.push_back(s);
    }
  }
  for (ScheddStep* s : steps) {
    {
      vd::ValueLockGuard g(s->stepLock, LockMode::kWrite, kFn, "ScheddStep lock");
      s->clearFlag(SSTEP_FROM_QUEUE_FILE);
      // The step's present state is passed on, so requeueing starts from what was stored, not from
      // a reset state.
      requeueStep(s, s->step()->state());
    }
    s->rel_stepRef(kFn);
  }
}
