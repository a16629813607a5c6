// The purge's two indexes: the PurgeSteps by step id and the PurgeJobs by
// job id, both in byte order of their ids ("node2.10.0" before
// "node2.9.0"), under one lock, globalScheddTreeLock: shared for lookups,
// exclusive for inserts and deletes. Each tree holds one reference on each
// of its entries; every lookup hands its result out with one more, which
// the caller releases.
//
// Lock order: the tree lock is never held while a step's lock is taken; a
// thread that holds a step's write lock may take the tree lock.
#ifndef COMMANDS_PURGE_SCHEDD_PURGE_TREES_H
#define COMMANDS_PURGE_SCHEDD_PURGE_TREES_H

#include <vector>

#include "common/btree.h"
#include "commands/purge_schedd/purge_records.h"
#include "vdapi/sync/semaphore.h"

class Job;

class PurgeTrees {
 public:
  PurgeTrees() = default;
  PurgeTrees(const PurgeTrees&) = delete;
  PurgeTrees& operator=(const PurgeTrees&) = delete;

  // The step of `id`, with a reference for the caller; null when the tree
  // has none. `caller` names the caller in the traces. Any thread.
  PurgeStep* findStep(const string& id, const char* caller);
  // The job of `id`, with a reference for the caller; null when none.
  PurgeJob* findJob(const string& id, const char* caller);
  // Every step of the tree in id order, each with a reference for the
  // caller, taken under one share of the lock.
  std::vector<PurgeStep*> collectSteps(const char* caller);
  int jobCount();
  int stepCount();

  // Enters `job` (taken over) and then each step of its step list, in
  // list order. A job whose id is in the tree already is logged and
  // deleted, and the tree stays as it was; so does a step whose id is
  // there (it stays in its job's list and goes with the job). A step that
  // has ended already (purge::isFinalState) counts as ended at once. Null
  // does nothing.
  void insertJob(Job* job);

  // The step state change: traced, the current state becomes the
  // previous one and `code` the current one, then the job's end is
  // checked (enqueueStep). REQUIRES: the step's write lock.
  void requeueStep(PurgeStep* step, int code);
  // The job's end: a step that has ended (Completed, Removed, Not Run)
  // counts once, and the job whose steps have all ended leaves both trees
  // (deleteJob). Nothing for a step in any other state.
  void enqueueStep(PurgeStep* step);

  // Takes the job of `job`'s id out of the job tree, and every step of its
  // step list out of the step tree, releasing the trees' references; the
  // PurgeJob, and with it the Job, goes with the last step that holds it.
  // A job that is not in the tree is deleted at once.
  void deleteJob(Job* job);

  // Empties both trees from the last job backwards, releasing the trees'
  // references. At the end of the program.
  void clear();

 private:
  // REQUIRES: the lock held (any mode).
  PurgeJob* doFindJob(const string& id);
  PurgeStep* doFindStep(const string& id);
  // REQUIRES: the lock held exclusively.
  void doDeleteJob(Job* job);
  // The steps of `job`'s list that are in the step tree, taken out of it;
  // the caller releases the tree's reference of each. REQUIRES: the lock
  // held exclusively.
  std::vector<PurgeStep*> takeStepsOut(PurgeJob* job);

  Semaphore lock_{1, 0};  // globalScheddTreeLock
  BTree steps_;           // stepTree: PurgeStep* by id()
  BTree jobs_;            // jobTree: PurgeJob* by job()->id()
  BT_Path step_path_{&steps_};
  BT_Path job_path_{&jobs_};
};

#endif
