// The central manager's job table: every job its queue daemons hold, as
// JobArrived (7) and the synchronisation (SendAllJobs 25) brought it, with
// what this daemon keeps of each step besides the queue daemon's fields:
// the state last reported, the current dispatch, the reject memory, the
// refresh and start marks, the last schedule result. Per queue daemon its
// synchronisation state. Guarded by the model lock (cm_model.h); nothing
// here does socket I/O.
#ifndef NEGOTIATOR_JOB_TABLE_H
#define NEGOTIATOR_JOB_TABLE_H

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class Job;
class JobStep;

namespace cm {

struct StepEntry;

// Where a waiting step stands in the order the cycle offers machines in:
// favoured first, then the higher system priority, the higher user
// priority, the older queue date, the lower job and step numbers, and the
// step id where all of those tie.
struct OrderKey {
  bool favoured = false;
  int q_sysprio = 0;
  int prio = 0;
  int qdate = 0;
  int job_number = 0;
  int step_number = 0;
  StepEntry* e = nullptr;
};
struct OrderBefore {
  bool operator()(const OrderKey& a, const OrderKey& b) const;
};
// Whether two keys give the same place.
bool samePlace(const OrderKey& a, const OrderKey& b);
using WaitingOrder = std::set<OrderKey, OrderBefore>;

// The machines a dispatch holds and how many task instances on each.
struct Dispatch {
  int time = 0;
  std::vector<std::pair<std::string, int>> machines;  // machine 0 first
  // A report carried this time, or a synchronisation showed it.
  bool confirmed = false;
  // The JobStart's outcome is unknown: held, not reused, until settled.
  bool in_doubt = false;
  // Freed for starters and class slots, memory kept (a preempted step).
  bool starters_freed = false;
};

struct StepEntry {
  // What each cycle reads of every Idle step comes first, so that the
  // pass over them touches few cache lines per step.
  JobStep* step = nullptr;  // inside the job; the table owns the job
  Job* job = nullptr;       // the job holding `step`, replaced with it
  // The state and dispatch time of the queue daemon's last word on the
  // step (its copy, then its reports).
  int state = 0;
  int qd_dispatch_time = 0;
  bool has_dispatch = false;
  bool refresh_pending = false;
  // A step that needs no machines was started (its JobStart answered 1).
  bool started_without_machines = false;
  // Its JobNotRun is on its way: not a candidate any more.
  bool not_run_sent = false;
  unsigned cm_flags = 0;  // the bits only this daemon keeps (display)
  int q_sysprio = 0;
  // What the cycle derives from the step and keeps between cycles (its
  // shape key, built on first use). A new copy of the step clears it;
  // whoever changes this daemon's copy in place calls JobTable::changed().
  bool shape_known = false;
  size_t shape_hash = 0;
  std::string shape;
  // Machine name -> until when (process clock seconds) it is not offered.
  std::map<std::string, double> reject_until;
  std::string schedd;  // the owning queue daemon (the job's scheddHost)
  std::string id;
  std::string job_id;
  Dispatch dispatch;
  int last_dispatch_time = 0;  // of the newest dispatch, freed or not
  // Dispatches this daemon made since the queue daemon's copy of the step,
  // whose dispatch count does not hold them yet.
  int dispatches_since_copy = 0;
  // The first rule that passed the step over in the last cycle.
  std::string schedule_result;
  // Its place in the table's kept order while it is Idle.
  OrderKey order_key;
  bool ordered = false;
  void forgetDerived() {
    shape.clear();
    shape_known = false;
  }
};

// A step report as it arrived (code, step id, dispatch time, and the
// completion code or the rejecting machine).
struct Report {
  int code = 0;
  std::string step_id;
  int dispatch_time = 0;
  int completion_code = 0;
  std::string machine;
};

// What applying a report asks of the caller.
struct ReportEffect {
  bool applied = false;
  bool stale = false;
  bool unknown = false;
  bool sync_owner = false;  // synchronise the step's queue daemon
  std::string owner;        // that queue daemon
  bool cycle = false;       // capacity was freed or a step became Idle
  bool refresh = false;     // re-read the step from its queue daemon
};

enum class SyncState { kUnsynced, kSyncing, kSynced };

struct ScheddEntry {
  SyncState state = SyncState::kUnsynced;
  bool answered_once = false;  // a complete answer since start-up
  bool last_19_differed = false;  // the previous 19's step total differed from the table's
  // Arrivals and step reports applied for this queue daemon, and their
  // number when the previous 19 came: equal, nothing came in between.
  unsigned long changes = 0;
  unsigned long changes_at_last_19 = 0;
  bool resync_wanted = false;  // a trigger came while it was syncing
  std::vector<Report> held;    // reports that came while it was syncing
};

class JobTable {
 public:
  JobTable();
  ~JobTable();
  // Forgets every job and queue daemon (benchmarks).
  void clear();

  // Inserts or replaces `job` (taken over) by its id. A step whose state
  // and dispatch time are unchanged keeps this daemon's own fields; a
  // replaced copy's dispatch is taken from the new copy's dispatch time
  // when it differs. Returns the ids of its steps.
  // `from_sync`: the copy is a synchronisation's, so an Idle step there
  // frees this daemon's allocation; a JobArrived (repeated) never does.
  //
  // A copy whose id the table holds from another queue daemon is a
  // duplicate of a job that came from another cluster: the entry stays,
  // the copy is not entered (freed; no ids returned) and a removal of it
  // is noted for takeDuplicateRemovals(). Only when the entry is Idle and
  // the copy runs does the copy replace it, the removal then going to the
  // entry's holder. Two running copies are logged and the entry kept. A
  // copy without a cluster record is refused (*refused set, freed).
  std::vector<std::string> insert(Job* job, double now, bool from_sync = false, bool* refused = nullptr);
  // A duplicate's removal the table decided: RemoveDuplicateRemoteJob 148
  // of `job_id` to `schedd`.
  struct DuplicateRemoval {
    std::string schedd;
    std::string job_id;
  };
  // The removals decided since the last call, in order; the caller sends
  // them.
  std::vector<DuplicateRemoval> takeDuplicateRemovals();
  // Applies a report at `now` (process clock seconds); `reject_seconds`
  // is how long an 11's machine is avoided.
  ReportEffect apply(const Report& r, double now, double reject_seconds);
  // A complete SendAllJobs answer from `schedd`: `jobs` (taken over)
  // replace the copies, and every non-final step of that queue daemon that
  // did not come back is dropped, unless its job came in after
  // insertSerial() was `asked_at` (the answer was asked for then, and a
  // job that arrived since may be newer than the answer).
  void replaceAll(const std::string& schedd, std::vector<Job*>& jobs, double now,
                  unsigned long long asked_at = ~0ull);
  // Counts every insert: a job's copy is newer than a moment it was read.
  unsigned long long insertSerial() const { return insert_serial_; }
  // Drops a step (its job with it once every step is final).
  void dropStep(const std::string& step_id, double now);

  StepEntry* find(const std::string& step_id);
  Job* job(const std::string& job_id);
  // The ids of the jobs a queue daemon holds, and its step count, final
  // steps included.
  int stepCount(const std::string& schedd) const;
  // The ids of the jobs each queue daemon holds.
  const std::map<std::string, std::set<std::string>>& jobsBySchedd() const { return jobs_by_schedd_; }
  // Calls `f` with every job, its queue daemon and its steps' entries in
  // step order, the jobs in no particular order.
  void forEachJob(const std::function<void(const std::string& schedd, Job* job,
                                           const std::vector<StepEntry*>& steps)>& f) const;
  // The steps in state Idle, by id, each with its entry.
  const std::map<std::string, StepEntry*>& idle() const { return idle_; }
  // The Idle steps in the cycle's order (with the system priority a step
  // has without SYSPRIO), kept as steps come, change and go.
  const WaitingOrder& order() const { return order_; }
  // The Idle steps that need no machines, in that order.
  const WaitingOrder& noAllocate() const { return no_allocate_; }
  // The Idle steps that came, changed or saw a step of their job change
  // since the last cycle took them, in that order; taking them clears the
  // list.
  std::vector<StepEntry*> takeChanged();
  // This daemon's copy of the step changed in place: what the cycle keeps
  // of it is made again, and the next cycle looks at it.
  void changed(StepEntry& e);
  // A cycle must look at every waiting step (a new table, a cleared one).
  bool fullVisitWanted() const { return full_visit_wanted_; }
  void setFullVisitWanted(bool wanted) { full_visit_wanted_ = wanted; }
  // The order key of `e` from its copy as it is now.
  static OrderKey orderKeyOf(StepEntry& e);
  // Places `e` again in the kept order when its key moved; every Idle
  // step (the favour lists changed).
  void reorder(StepEntry& e);
  void reorderAll();
  // Every step holding machines.
  const std::set<std::string>& holding() const { return holding_; }
  // Whether a step id ended recently (its late reports change nothing).
  bool endedRecently(const std::string& step_id, double now) const;
  void setEndedMemory(double seconds) { ended_memory_ = seconds; }

  // `hook` is called with the id of every step that ends: it turns final
  // (a report or a new copy says so) or leaves the table. Called under
  // the model lock; it must not reach into the table.
  void setEndHook(std::function<void(const std::string& step_id)> hook) { end_hook_ = std::move(hook); }

  ScheddEntry& schedd(const std::string& host) { return schedds_[host]; }
  std::map<std::string, ScheddEntry>& schedds() { return schedds_; }
  size_t jobCount() const { return jobs_.size(); }
  size_t stepEntries() const { return steps_.size(); }

  // Frees a step's dispatch (no current dispatch afterwards).
  void freeDispatch(StepEntry& e);
  // Gives a step a dispatch.
  void setDispatch(StepEntry& e, const Dispatch& d);
  // The step's state changed outside a report (a refresh).
  void noteState(StepEntry& e);

 private:
  struct JobEntry;
  void indexStep(StepEntry& e);
  void unindexStep(StepEntry& e);
  void eraseStep(const std::string& step_id);
  // The Idle steps of `job_id` are looked at again (a step of theirs
  // changed state, which a dependency may read).
  void touchJob(const std::string& job_id);
  void dropJob(std::string job_id, double now);  // by value: callers pass a dropped entry's field
  void dropJobIfFinal(std::string job_id, double now);
  void ended(const std::string& step_id) {
    if (end_hook_) end_hook_(step_id);
  }

  std::unordered_map<std::string, std::unique_ptr<JobEntry>> jobs_;
  std::unordered_map<std::string, StepEntry> steps_;
  std::map<std::string, std::set<std::string>> jobs_by_schedd_;
  // Each queue daemon's steps in the table, kept with jobs_by_schedd_ so
  // that a report's count check walks nothing.
  std::map<std::string, int> steps_by_schedd_;
  std::map<std::string, StepEntry*> idle_;  // entries of steps_, whose nodes stay put
  WaitingOrder order_;
  WaitingOrder no_allocate_;
  WaitingOrder changed_;
  bool full_visit_wanted_ = true;
  std::set<std::string> holding_;
  std::map<std::string, double> ended_;
  double ended_memory_ = 360;
  std::map<std::string, ScheddEntry> schedds_;
  unsigned long long insert_serial_ = 0;
  std::function<void(const std::string&)> end_hook_;
  std::vector<DuplicateRemoval> duplicate_removals_;
};

// Final states: Completed (8), Removed (10), Not Run (13).
bool finalState(int state);

// q_sysprio without SYSPRIO: 0 - QDate, or the step's own with
// SYSPRIO_FIXED.
int plainSysprio(const JobStep& s, int qdate);

}  // namespace cm

#endif
