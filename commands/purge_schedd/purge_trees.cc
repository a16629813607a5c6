/*
 * Keeps the purge's steps and jobs in two trees and drops a job from both when its last step has
 * ended. insertJob enters a job and then its steps one by one; a later state change comes through
 * requeueStep, and enqueueStep counts the step's end and calls deleteJob when the job is complete.
 * A change to a tree uses the path left by the lookup before it, so both belong under one hold of
 * the lock. Once a lookup has returned an entry, its reference, not the lock, keeps it alive.
 */
#include "commands/purge_schedd/purge_trees.h"

#include <cstring>

#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step_list.h"
#include "vdapi/sync/lock_trace.h"

namespace {

constexpr const char* kTreeLock = "globalScheddTreeLock";

// The first argument is a tree entry, the second the bare text of an id. Inserts and lookups must
// use the same comparison, or entries would be missed.
int ss_compare(void* entry, void* key) {
  return strcmp(static_cast<PurgeStep*>(entry)->id().c_str(), static_cast<const char*>(key));
}

int sj_compare(void* entry, void* key) {
  return strcmp(static_cast<PurgeJob*>(entry)->job()->id().c_str(), static_cast<const char*>(key));
}

// The cast only satisfies the void* parameter; the comparators just read the text. The string must
// outlive the lookup, as no copy is made.
void* keyOf(const string& id) { return const_cast<char*>(id.c_str()); }

}  // namespace

PurgeStep* PurgeTrees::doFindStep(const string& id) {
  // The path is local to the call, so threads sharing the lock for reading do not disturb each
  // other's position.
  BT_Path::Path path(0, 5);
  return static_cast<PurgeStep*>(step_path_.locate_value(path, keyOf(id), ss_compare));
}

PurgeJob* PurgeTrees::doFindJob(const string& id) {
  BT_Path::Path path(0, 5);
  return static_cast<PurgeJob*>(job_path_.locate_value(path, keyOf(id), sj_compare));
}

PurgeStep* PurgeTrees::findStep(const string& id, const char* caller) {
  vd::TreeLockGuard g(lock_, vd::LockMode::kRead, caller, kTreeLock);
  PurgeStep* s = doFindStep(id);
  // Taken while the lock is still held; after its release another thread could delete the entry
  // and drop the tree's reference.
  if (s) s->get_ref(caller);
  return s;
}

PurgeJob* PurgeTrees::findJob(const string& id, const char* caller) {
  vd::TreeLockGuard g(lock_, vd::LockMode::kRead, caller, kTreeLock);
  PurgeJob* j = doFindJob(id);
  if (j) j->get_ref(caller);
  return j;
}

std::vector<PurgeStep*> PurgeTrees::collectSteps(const char* caller) {
  std::vector<PurgeStep*> out;
  vd::TreeLockGuard g(lock_, vd::LockMode::kRead, caller, kTreeLock);
  // Reads the count directly, as stepCount() would take the lock a second time.
  out.reserve(steps_.count());
  BT_Path::Path path(0, 5);
  for (void* e = step_path_.locate_first(path); e; e = step_path_.locate_next(path)) {
    auto* s = static_cast<PurgeStep*>(e);
    s->get_ref(caller);
    out.push_back(s);
  }
  return out;
}

int PurgeTrees::jobCount() {
  vd::TreeLockGuard g(lock_, vd::LockMode::kRead, "int PurgeTrees::jobCount()", kTreeLock);
  return jobs_.count();
}

int PurgeTrees::stepCount() {
  vd::TreeLockGuard g(lock_, vd::LockMode::kRead, "int PurgeTrees::stepCount()", kTreeLock);
  return steps_.count();
}

void PurgeTrees::insertJob(Job* job) {
  static const char* const kFn = "void PurgeSchedd::insertJob(Job*)";
  if (!job) return;
  const string id = job->id();
  bool inserted = false;
  {
    vd::TreeLockGuard g(lock_, vd::LockMode::kWrite, kFn, kTreeLock);
    BT_Path::Path path(0, 5);
    // A failed lookup leaves in path the place where insert_element then puts the new job.
    if (job_path_.locate_value(path, keyOf(id), sj_compare)) {
      dprintfx(D_SCHEDD | D_NOHEADER, "insertJob: ATTENTION Job %s is a duplicate.\n", id.c_str());
    } else {
      auto* pj = new PurgeJob(job);
      job_path_.insert_element(path, pj);
      // This is the tree's own reference, given back by doDeleteJob() or clear().
      pj->get_ref(kFn);
      inserted = true;
    }
  }
  if (!inserted) {
    // Deleted outside the guarded block, so the lock is not held while the job and its steps are
    // destroyed.
    delete job;
    return;
  }
  // Taken first: a job whose steps have all ended leaves the trees at its
  // last step's insert, and its steps with it.
  std::vector<PurgeStep*> steps;
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* s = job->firstStep(cursor); s; s = job->nextStep(cursor)) {
    if (auto* ps = dynamic_cast<PurgeStep*>(s)) steps.push_back(ps);
  }
  for (PurgeStep* s : steps) {
    static const char* const kStepFn = "void PurgeSchedd::insertStep(PurgeStep*)";
    const string sid = s->id();
    if (PurgeStep* dup = findStep(sid, kStepFn)) {
      dprintfx(D_SCHEDD | D_NOHEADER, "insertStep: ATTENTION Step %s is a duplicate.\n", sid.c_str());
      dup->rel_ref(kStepFn);
      continue;
    }
    {
      vd::TreeLockGuard g(lock_, vd::LockMode::kWrite, kStepFn, kTreeLock);
      BT_Path::Path path(0, 5);
      // Repeated although findStep() found nothing: that call's path is gone, and the insert needs
      // one made under this exclusive hold.
      step_path_.locate_value(path, keyOf(sid), ss_compare);
      step_path_.insert_element(path, s);
      if (PurgeJob* pj = doFindJob(id)) {
        // The step's own hold on its job, separate from the tree's, so the PurgeJob outlives its
        // removal from the tree while a step still points to it.
        pj->get_ref(kStepFn);
        s->setPurgeJob(pj);
      }
      s->get_ref(kStepFn);
    }
    // Called after the guarded block because it may reach deleteJob(), which takes the lock
    // exclusively. For a job of two steps that have both ended already, the first is counted here
    // and the second takes the job out.
    enqueueStep(s);
  }
}

void PurgeTrees::requeueStep(PurgeStep* step, int code) {
  dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", step->id().c_str(),
           Step::stateName(step->prevState()), Step::stateName(step->state()), Step::stateName(code));
  // Must precede enqueueStep(), which decides by the current state; the trace above needs the
  // state as it was.
  step->setState(code);
  enqueueStep(step);
}

void PurgeTrees::enqueueStep(PurgeStep* step) {
  // The mark makes a second call for the same ended step harmless; counted twice, it could take
  // the job out while another step is still open.
  if (!purge::isFinalState(step->state()) || step->countedEnded()) return;
  step->setCountedEnded();
  PurgeJob* pj = step->purgeJob();
  // A step that was given no PurgeJob is marked but removes nothing.
  if (pj && pj->countEndedStep()) deleteJob(pj->job());
}

void PurgeTrees::deleteJob(Job* job) {
  vd::TreeLockGuard g(lock_, vd::LockMode::kWrite, "void PurgeSchedd::deleteJob(Job*)", kTreeLock);
  doDeleteJob(job);
}

std::vector<PurgeStep*> PurgeTrees::takeStepsOut(PurgeJob* pj) {
  std::vector<PurgeStep*> out;
  Job* job = pj->job();
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* s = job->firstStep(cursor); s; s = job->nextStep(cursor)) {
    BT_Path::Path path(0, 5);
    // The entry must be this very step: a duplicate of an id in the tree
    // stays in its list without being there.
    if (step_path_.locate_value(path, keyOf(s->id()), ss_compare) == s) {
      step_path_.delete_element(path);
      out.push_back(static_cast<PurgeStep*>(s));
    }
  }
  return out;
}

void PurgeTrees::doDeleteJob(Job* job) {
  static const char* const kFn = "void PurgeSchedd::doDeleteJob(Job*)";
  const string id = job->id();
  PurgeJob* pj = doFindJob(id);
  if (!pj) {
    dprintfx(D_SCHEDD | D_NOHEADER, "deleteJob: Job %s is not in the job tree.\n", id.c_str());
    return;
  }
  // Keeps the PurgeJob, and the step list reached through it, valid while the steps' references
  // are released.
  pj->get_ref(kFn);
  // The walk ends before any step goes: a step's end takes it out of the
  // very list walked.
  for (PurgeStep* s : takeStepsOut(pj)) s->rel_ref(kFn);
  BT_Path::Path path(0, 5);
  if (job_path_.locate_value(path, keyOf(id), sj_compare) == pj) job_path_.delete_element(path);
  // Two releases: the reference taken above and the one the job tree held.
  pj->rel_ref(kFn);
  pj->rel_ref(kFn);
}

void PurgeTrees::clear() {
  static const char* const kFn = "void PurgeSchedd::shutdown()";
  vd::TreeLockGuard g(lock_, vd::LockMode::kWrite, kFn, kTreeLock);
  BT_Path::Path path(0, 5);
  // Each round looks up the last job afresh, since the deletion changes the tree. The tree's
  // reference is released only after takeStepsOut() has walked the job's list.
  while (auto* pj = static_cast<PurgeJob*>(job_path_.locate_last(path))) {
    job_path_.delete_element(path);
    for (PurgeStep* s : takeStepsOut(pj)) s->rel_ref(kFn);
    pj->rel_ref(kFn);
  }
}
