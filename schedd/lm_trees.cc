// The job, step and reservation trees: entering, finding and removing
// jobs and steps, the step counters, and the dumps of the trees.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>

#include "schedd/lm_daemon.h"
#include "schedd/schedd_job.h"
#include "schedd/schedd_step.h"
#include "schedd/shared_credentials.h"
#include "schedd/tree_lock.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_list.h"
#include "vdapi/sync/lock_trace.h"

using schedd::TreeLockGuard;
using vd::LockMode;

// The job tree is ordered by strcmp, so the order is textual and not numeric: an id ending in
// ".10" sorts before one ending in ".9", because '1' comes before '9'. The key must be a C string,
// which is why the lookups pass c_str().
int LmDaemon::sj_compare(void* entry, void* key) {
  return strcmp(static_cast<ScheddJob*>(entry)->job()->id().c_str(), static_cast<const char*>(key));
}

int LmDaemon::ss_compare(void* entry, void* key) {
  return strcmp(static_cast<ScheddStep*>(entry)->id().c_str(), static_cast<const char*>(key));
}


// ---- lookups ----

ScheddStep* LmDaemon::doFindStep(const string& id, const char*) {
  // The caller holds globalScheddTreeLock. The reference is taken before that lock can be let go,
  // so doDeleteJob on another thread cannot release the last one in between. Whoever receives a
  // non-null result owes a rel_stepRef.
  BT_Path::Path path(0, 5);
  ScheddStep* s = static_cast<ScheddStep*>(step_path_.locate_value(path, (void*)id.c_str(), ss_compare));
  if (s) s->get_stepRef("virtual ScheddStep* LmDaemon::doFindStep(const string&, const char*)");
  return s;
}

ScheddStep* LmDaemon::doFindStep(Step* step, const char*) {
  BT_Path::Path path(0, 5);
  ScheddStep* s = static_cast<ScheddStep*>(step_path_.locate_value(path, (void*)step->id().c_str(), ss_compare));
  if (s) s->get_stepRef("virtual ScheddStep* LmDaemon::doFindStep(Step*, const char*)");
  return s;
}

ScheddStep* LmDaemon::findStep(const string& id, const char* caller) {
  TreeLockGuard g(globalScheddTreeLock, LockMode::kRead, caller);
  return doFindStep(id, caller);
}

// A record whose step() is null counts as not found: its reference is given back here, so the
// caller owes a release only for a non-null result.
ScheddStep* LmDaemon::findLiveStep(const string& id, const char* caller) {
  ScheddStep* s = findStep(id, caller);
  if (s && !s->step()) {
    s->rel_stepRef(caller);
    s = nullptr;
  }
  return s;
}

ScheddStep* LmDaemon::findStep(Step* step, const char* caller) {
  TreeLockGuard g(globalScheddTreeLock, LockMode::kRead, caller);
  return doFindStep(step, caller);
}

ScheddJob* LmDaemon::doFindJob(string& id) {
  BT_Path::Path path(0, 5);
  ScheddJob* j = static_cast<ScheddJob*>(job_path_.locate_value(path, (void*)id.c_str(), sj_compare));
  if (j) j->get_jobRef("virtual ScheddJob* LmDaemon::doFindJob(string&)");
  return j;
}

ScheddJob* LmDaemon::findJob(string& id) {
  TreeLockGuard g(globalScheddTreeLock, LockMode::kWrite, "LmDaemon::findJob");
  return doFindJob(id);
}

// Finds or creates the record; the caller holds the tree lock for writing. Only a new record gets
// a reference, and that one stands for its place in the tree until doDeleteJob gives it back. A
// record that was already there is returned without an added reference.
ScheddStep* LmDaemon::doGetStep(Step* step, const char*) {
  static const char* const kFn = "virtual ScheddStep* LmDaemon::doGetStep(Step*, const char*)";
  string jobId = step->job() ? step->job()->id() : string("");
  BT_Path::Path path(0, 5);
  ScheddStep* s = static_cast<ScheddStep*>(step_path_.locate_value(path, (void*)step->id().c_str(), ss_compare));
  if (s) return s;
  s = new ScheddStep(step);
  // The search that found nothing has left path at the place where this id belongs, so the
  // insertion must follow with no other change to the tree in between.
  step_path_.insert_element(path, s);
  // doFindJob takes a reference on the job record, and it is not released here. A step with no
  // job, or whose job is not in the tree, gets a null job record.
  s->setJobRecord(jobId.length() ? doFindJob(jobId) : nullptr);
  s->get_stepRef(kFn);
  return s;
}

ScheddStep* LmDaemon::getStep(Step* step, const char* caller) {
  TreeLockGuard g(globalScheddTreeLock, LockMode::kWrite, caller);
  return doGetStep(step, caller);
}

// Works as doGetStep does: the reference taken on a new record belongs to the tree and ends in
// doDeleteJob, while a record found is returned without one.
ScheddJob* LmDaemon::doGetJob(LmJob* job) {
  string id = job->id();
  BT_Path::Path path(0, 5);
  ScheddJob* j = static_cast<ScheddJob*>(job_path_.locate_value(path, (void*)id.c_str(), sj_compare));
  if (j) return j;
  j = new ScheddJob(job);
  job_path_.insert_element(path, j);
  j->get_jobRef("virtual ScheddJob* LmDaemon::doGetJob(LmJob*)");
  return j;
}

// ---- entering and leaving ----

int LmDaemon::insertJob(LmJob* job, int flag) {
  static const char* const kFn = "int LmDaemon::insertJob(LmJob*, int)";
  if (!job) return 1;
  string id = job->id();
  {
    // One write lock covers the checks and the job's entry, so no other thread can enter the same
    // job between the search and doGetJob.
    TreeLockGuard g(globalScheddTreeLock, LockMode::kWrite, "LmDaemon::insertJob");
    if (ScheddJob* existing = doFindJob(id)) {
      dprintfx(D_ALWAYS, "insertJob: ATTENTION Job %s is a duplicate.\n", id.c_str());
      existing->rel_jobRef(kFn);
      return 1;
    }
    // A step id already in the step tree (or twice in this job) would
    // leave the trees disagreeing: refuse the job before anything enters.
    std::set<std::string> ids;
    UiLink<JobStep>* cursor = nullptr;
    for (JobStep* s = job->firstStep(cursor); s; s = job->nextStep(cursor)) {
      BT_Path::Path path(0, 5);
      bool inTree = step_path_.locate_value(path, (void*)s->id().c_str(), ss_compare) != nullptr;
      // insert().second is false when the id is already in the set. With steps j.0, j.1 and j.0
      // the third insert fails, and the job is refused while both trees are still untouched.
      if (inTree || !ids.insert(s->id().c_str()).second) {
        dprintfx(D_ALWAYS, "insertJob: Cannot insert Step %s into ScheddStep tree.\n", s->id().c_str());
        dprintfx(D_ALWAYS, "insertJob: ATTENTION Unable to recover from this error. Job %s is not entered.\n",
                 id.c_str());
        return 1;
      }
    }
    schedd::shareCredential(*job);
    // The job goes in before its steps, because doGetStep looks the job record up by id to link
    // each step to it.
    doGetJob(job);
  }
  UiLink<JobStep>* cursor = nullptr;
  // Runs after the tree lock is let go, since insertStep takes that lock itself through findStep
  // and getStep.
  for (JobStep* s = job->firstStep(cursor); s; s = job->nextStep(cursor)) {
    if (!insertStep(s, flag)) {
      dprintfx(D_ALWAYS, "insertJob: Cannot insert Step %s into ScheddStep tree.\n", s->id().c_str());
    }
  }
  return 0;
}

ScheddStep* LmDaemon::insertStep(Step* step, int flag) {
  static const char* const kFn = "ScheddStep* LmDaemon::insertStep(Step*, int)";
  if (ScheddStep* dup = findStep(step, kFn)) {
    dprintfx(D_ALWAYS, "insertStep: ATTENTION Step %s is a duplicate.\n", step->id().c_str());
    dup->rel_stepRef(kFn);
    return nullptr;
  }
  ScheddStep* s = getStep(step, kFn);
  // Must be set before enqueueStep, which reads it: a step that arrives already completed, removed
  // or not run would otherwise be added to its job's ended steps at once.
  if (flag) s->setFlag(SSTEP_FROM_QUEUE_FILE);
  {
    // enqueueStep and syncNewStep expect the step lock to be held by their caller. It is taken
    // only after getStep has let the tree lock go.
    vd::ValueLockGuard g(s->stepLock, LockMode::kWrite, kFn, "ScheddStep lock");
    enqueueStep(s);
    syncNewStep(s);
  }
  dprintfx(D_LOCKING, "insertStep: Step %s reference count incremented to %d.\n", s->id().c_str(), s->display_ref());
  return s;
}

void LmDaemon::deleteJob(Job* job, bool owned) {
  static const char* const kFn = "void LmDaemon::deleteJob(Job*)";
  // A copy, so that the search further down need not read the job, which may have gone together
  // with its record's last reference.
  string id = job->id();
  // The reference from findJob keeps the record alive during the wait for its heartbeat timer.
  // That wait comes before the tree lock is taken, so a timer routine needing the lock can still
  // finish.
  if (ScheddJob* j = findJob(id)) {
    if (HeartbeatTimer* hb = j->heartbeat()) {
      hb->update_interval(0);
      hb->wait_till_inactive();
    }
    j->rel_jobRef(kFn);
  }
  TreeLockGuard g(globalScheddTreeLock, LockMode::kWrite, "LmDaemon::deleteJob");
  if (owned) {
    // Gone from the trees already (the shutdown emptied them): the record
    // that owns the job deletes it with its last reference.
    BT_Path::Path jpath(0, 5);
    if (!job_path_.locate_value(jpath, (void*)id.c_str(), sj_compare)) return;
  }
  doDeleteJob(job);
}

// The caller holds the tree lock for writing. Steps leave first and the job last, because the loop
// reads the step list of a job that may be deleted with its record.
void LmDaemon::doDeleteJob(Job* job) {
  static const char* const kFn = "virtual void LmDaemon::doDeleteJob(Job*)";
  string id = job->id();
  BT_Path::Path jpath(0, 5);
  ScheddJob* j = static_cast<ScheddJob*>(job_path_.locate_value(jpath, (void*)id.c_str(), sj_compare));
  if (!j) {
    // No record owns it.
    delete job;
    return;
  }
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* s = job->firstStep(cursor); s; s = job->nextStep(cursor)) {
    BT_Path::Path path(0, 5);
    ScheddStep* ss = static_cast<ScheddStep*>(step_path_.locate_value(path, (void*)s->id().c_str(), ss_compare));
    if (!ss) continue;
    // Removes the element at which the search just above left path; a step that is not in the tree
    // has been skipped.
    step_path_.delete_element(path);
    ss->rel_stepRef(kFn);
  }
  // jpath still points at the job, as the loop has changed only the step tree. The release that
  // follows gives back the tree's own reference and may end both record and job, so neither is
  // used after it.
  job_path_.delete_element(jpath);
  j->rel_jobRef(kFn);
}

// ---- counters ----

namespace {

// The counter of a step state; -1 for states without one.
int counterOf(int state) {
  switch (state) {
    case STATE_RUNNING: return kCountRunning;
    case STATE_STARTING: return kCountStarting;
    case STATE_PENDING: return kCountPending;
    case STATE_IDLE: return kCountIdle;
    case STATE_IDLE_15: return kCountIdle15;
    case STATE_REMOVED: return kCountRemoved;
    case STATE_REMOVE_PENDING: return kCountRemovePending;
    case STATE_COMPLETED: return kCountCompleted;
    case STATE_NOT_RUN: return kCountNotRun;
    case STATE_PREEMPT_PENDING: return kCountPreemptPending;
    case STATE_PREEMPTED: return kCountPreempted;
    case STATE_RESUME_PENDING: return kCountResumePending;
    // STATE_REJECT_PENDING and STATE_VACATE_PENDING, for example, end up here, so a step in one of
    // them is in no state counter.
    default: return -1;
  }
}

// The held count comes on top of the state's own: an idle step under a user hold is in both
// kCountIdle and kCountHeld. A hold may therefore change only between dequeueStep and enqueueStep;
// set on a counted idle step, it would make the next dequeueStep subtract a held step that was
// never added.
bool countsHeld(Step* step) {
  int st = step->state();
  if (st != STATE_IDLE && st != STATE_PENDING && st != STATE_STARTING && st != STATE_RUNNING &&
      st != STATE_REMOVE_PENDING && st != STATE_IDLE_15) {
    return false;
  }
  // A step that is not a JobStep carries no hold and is taken as 0.
  JobStep* js = dynamic_cast<JobStep*>(step);
  int hold = js ? js->stepVars().hold() : 0;
  return hold == HOLD_USER || hold == HOLD_SYSTEM;
}

}  // namespace

void LmDaemon::setStepCounts(Step* step) {
  vd::ValueLockGuard g(count_lock, LockMode::kWrite, "LmDaemon::setStepCounts", "count_lock");
  int c = counterOf(step->state());
  if (c >= 0) step_counts_[c]++;
  if (countsHeld(step)) step_counts_[kCountHeld]++;
}

// Undoes setStepCounts and leaves the trees alone. It reads the step's present state, so it must
// run before setState: going from idle to starting, idle drops from 5 to 4 here, then enqueueStep
// raises starting from 0 to 1.
void LmDaemon::dequeueStep(ScheddStep* s) {
  vd::ValueLockGuard g(count_lock, LockMode::kWrite, "LmDaemon::dequeueStep", "count_lock");
  int c = counterOf(s->step()->state());
  if (c >= 0) step_counts_[c]--;
  if (countsHeld(s->step())) step_counts_[kCountHeld]--;
}

int LmDaemon::jobCount() {
  TreeLockGuard g(globalScheddTreeLock, LockMode::kRead, "int LmDaemon::jobCount()");
  return job_tree_.count();
}

int LmDaemon::stepCount() {
  TreeLockGuard g(globalScheddTreeLock, LockMode::kRead, "int LmDaemon::stepCount()");
  return step_tree_.count();
}

int LmDaemon::reservationCount() {
  TreeLockGuard g(globalScheddReservationTreeLock, LockMode::kRead, "int LmDaemon::reservationCount()", true);
  return reservation_tree_.count();
}

namespace {

int reservationKeyCompare(void* entry, void* key) {
  return reservation_id_compare(static_cast<Reservation*>(entry)->id(), *static_cast<const string*>(key));
}

}  // namespace

// Takes neither lock nor reference, so the caller must hold the reservation tree's lock for as
// long as it uses the result without a reference of its own.
Reservation* LmDaemon::locateReservation(const string& id) {
  BT_Path::Path path(0, 5);
  return static_cast<Reservation*>(
      reservation_path_.locate_value(path, const_cast<string*>(&id), reservationKeyCompare));
}

void LmDaemon::enterReservation(Reservation* r, const char* label) {
  BT_Path::Path path(0, 5);
  string id = r->id();
  // The result is dropped on purpose: the search only brings path to the place where
  // insert_element puts the reservation.
  reservation_path_.locate_value(path, &id, reservationKeyCompare);
  reservation_path_.insert_element(path, r);
  r->get_ref(label);
}

void LmDaemon::dropReservation(Reservation* r, const char* label) {
  BT_Path::Path path(0, 5);
  string id = r->id();
  // Compares the object and not just the id, so another reservation entered under the same id
  // stays in the tree and r keeps its reference.
  if (reservation_path_.locate_value(path, &id, reservationKeyCompare) != r) return;
  reservation_path_.delete_element(path);
  r->rel_ref(label);
}

// Appends to out without clearing it. Each entry carries its own reference, so the list can
// outlive the tree lock, and the caller must release each one with rel_ref.
void LmDaemon::collectReservations(std::vector<Reservation*>& out, const char* label) {
  BT_Path::Path path(0, 5);
  for (void* e = reservation_path_.locate_first(path); e; e = reservation_path_.locate_next(path)) {
    Reservation* r = static_cast<Reservation*>(e);
    r->get_ref(label);
    out.push_back(r);
  }
}

// ---- dumps ----

void LmDaemon::displayScheddJobTree(const char* caller) {
  // The walk visits every queued job; only a log that shows it pays.
  if (!vd::debugEnabled(D_JOB)) return;
  TreeLockGuard g(globalScheddTreeLock, LockMode::kRead, caller);
  if (job_tree_.count() == 0) return;
  dprintfx(D_JOB, "%s: Display ScheddJobTree: \n", caller);
  BT_Path::Path path(0, 5);
  for (void* e = job_path_.locate_first(path); e; e = job_path_.locate_next(path)) {
    dprintfx(D_JOB, "Job id: %s \n", static_cast<ScheddJob*>(e)->job()->id().c_str());
  }
}

void LmDaemon::displayScheddStepTree(const char* caller) {
  // The walk visits every queued step; only a log that shows it pays.
  if (!vd::debugEnabled(D_JOB)) return;
  TreeLockGuard g(globalScheddTreeLock, LockMode::kRead, caller);
  if (step_tree_.count() == 0) return;
  dprintfx(D_JOB, "%s: Display ScheddStepTree: \n", caller);
  BT_Path::Path path(0, 5);
  for (void* e = step_path_.locate_first(path); e; e = step_path_.locate_next(path)) {
    ScheddStep* s = static_cast<ScheddStep*>(e);
    dprintfx(D_JOB, "Step id: %s, State: %s \n", s->id().c_str(), s->step()->stateName());
  }
}

void LmDaemon::writeDumpFile(const char* path, const string& text) {
  // The temporary file stands in the same directory as the target, which keeps the rename within
  // one file system and lets readers see either the old dump or the whole new one.
  std::string tmpl = std::string(path) + ".XXXXXX";
  // mkostemp overwrites the X's in place, so it needs a writable buffer ending in a null byte.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkostemp creates the file new (O_EXCL), 0600; the rename then
  // replaces whatever stands at `path`, a planted link included, without
  // following it.
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return;
  const char* p = text.c_str();
  size_t left = static_cast<size_t>(text.length());
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // write may take only part of the text: if 4096 of 10000 bytes go out, p moves on by 4096 and
    // 5904 remain for the next round.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) ok = false;
  // After a failed write or close the rename is not tried. The temporary file is then removed, and
  // an earlier dump at path stays as it was.
  if (!ok || rename(name.data(), path) != 0) unlink(name.data());
}

void LmDaemon::print_Step(const char* path) {
  static const char* const kFn = "void LmDaemon::print_Step(char*)";
  if (!param_has_value_ic("print_btree_info_schedd", "true")) return;
  string text;
  {
    TreeLockGuard g(globalScheddTreeLock, LockMode::kRead, kFn);
    if (step_tree_.count() == 0) return;
    BT_Path::Path bp(0, 5);
    for (void* e = step_path_.locate_first(bp); e; e = step_path_.locate_next(bp)) {
      string one;
      static_cast<ScheddStep*>(e)->step()->printMe(one);
      text = text + one;
    }
  }
  // Written after the tree lock is released, so a slow disk does not hold up threads that want to
  // change the tree.
  writeDumpFile(path, text);
}

void LmDaemon::print_Reservation(const char* path) {
  static const char* const kFn = "void LmDaemon::print_Reservation(char*)";
  if (!param_has_value_ic("print_btree_info_schedd", "true")) return;
  string text;
  {
    TreeLockGuard g(globalScheddReservationTreeLock, LockMode::kRead, kFn, true);
    if (reservation_tree_.count() == 0) return;
    BT_Path::Path bp(0, 5);
    for (void* e = reservation_path_.locate_first(bp); e; e = reservation_path_.locate_next(bp)) {
      text = text + static_cast<Reservation*>(e)->to_string() + "\n\n";
    }
  }
  writeDumpFile(path, text);
}
