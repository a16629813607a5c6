/*
 * Keeps the jobs and steps that the queue daemons report, and the order in which waiting steps are
 * considered. steps_ owns the step entries and jobs_ owns the job copies; the other containers are
 * indexes that point into them or repeat their ids. Copies come in through insert and replaceAll,
 * single reports through apply, and this daemon's own decisions through setDispatch and
 * freeDispatch. Each of these ends in indexStep, which files the step again by its state and
 * dispatch. No lock is taken here, and the favour lists are read on the way, so the caller holds
 * the model lock.
 */
#include "negotiator/job_table.h"

#include <strings.h>

#include "negotiator/favour.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/job.h"
#include "vdapi/model/node.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/step_list.h"
#include "vdapi/model/step_machines.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_instance.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/resolver.h"

namespace cm {

// Owns its Job: destroying the entry frees the job and with it the steps that StepEntry::step
// points to. Step entries must be erased or pointed at a newer copy around that moment, before
// anything reads them again.
struct JobTable::JobEntry {
  Job* job = nullptr;
  std::string schedd;
  std::vector<std::string> steps;
  // The entries of those steps: an entry is erased only with its job's
  // entry or when a new copy of the job leaves the step out.
  std::vector<StepEntry*> entries;
  // replaceAll compares this with the serial at which a full answer was asked for, to spare jobs
  // that came in later.
  unsigned long long inserted = 0;  // insertSerial() when it came
  ~JobEntry() { vd::freeElement(job); }
};

bool finalState(int state) {
  return state == STATE_COMPLETED || state == STATE_REMOVED || state == STATE_NOT_RUN;
}

// Without a fixed value, the negated queue time makes older steps rank higher: a qdate of 1000
// gives -1000, which beats the -2000 of a step queued at 2000.
int plainSysprio(const JobStep& s, int qdate) { return (s.flags() & SYSPRIO_FIXED) != 0 ? s.qSysprio() : -qdate; }

// Favoured first, then higher priorities, then earlier queue time and lower numbers. The last tie
// reads the entry itself, so a key must leave the ordered indexes before its entry is erased.
bool OrderBefore::operator()(const OrderKey& a, const OrderKey& b) const {
  if (a.favoured != b.favoured) return a.favoured;
  if (a.q_sysprio != b.q_sysprio) return a.q_sysprio > b.q_sysprio;
  if (a.prio != b.prio) return a.prio > b.prio;
  if (a.qdate != b.qdate) return a.qdate < b.qdate;
  if (a.job_number != b.job_number) return a.job_number < b.job_number;
  if (a.step_number != b.step_number) return a.step_number < b.step_number;
  // Job numbers are per queue daemon: the id settles a tie between two.
  return a.e->id < b.e->id;
}

namespace {

bool idleState(int state) { return state == STATE_IDLE || state == STATE_IDLE_15; }

// The dispatch a queue daemon's copy of a step shows: its machines, with
// the non-master instances on each (at least one).
Dispatch dispatchOf(JobStep& s) {
  // Machines start at 0 and gain one for each non-master instance whose machine name matches,
  // ignoring case. Three such instances give 3; a machine that runs only the master stays at 0 and
  // is raised to 1 below.
  Dispatch d;
  d.time = s.dispatchTime();
  d.confirmed = true;
  StepMachineList::Link* c = nullptr;
  for (VdMachine* m = s.getFirstMachine(c); m != nullptr; m = s.getNextMachine(c))
    d.machines.push_back({m->name().c_str(), 0});
  UiLink<Node>* nc = nullptr;
  while (Node* n = s.nodes().list().next(nc)) {
    UiLink<Task>* tc = nullptr;
    while (Task* t = n->tasks().list().next(tc)) {
      if (t->isMaster()) continue;
      UiLink<TaskInstance>* ic = nullptr;
      while (TaskInstance* ti = t->instances().list().next(ic))
        for (auto& m : d.machines)
          if (strcasecmp(m.first.c_str(), ti->machineName().c_str()) == 0) ++m.second;
    }
  }
  for (auto& m : d.machines)
    if (m.second == 0) m.second = 1;
  // A preempted step keeps its machines listed, but its starters count as free.
  d.starters_freed = s.state() == STATE_PREEMPTED;
  return d;
}

}  // namespace

JobTable::JobTable() = default;
JobTable::~JobTable() = default;

// insert_serial_ is left out on purpose of order: it goes on rising, so serials taken before the
// clear still compare correctly with those given after it.
void JobTable::clear() {
  jobs_.clear();
  steps_.clear();
  jobs_by_schedd_.clear();
  steps_by_schedd_.clear();
  idle_.clear();
  order_.clear();
  no_allocate_.clear();
  changed_.clear();
  full_visit_wanted_ = true;
  holding_.clear();
  ended_.clear();
  schedds_.clear();
}

StepEntry* JobTable::find(const std::string& step_id) {
  auto it = steps_.find(step_id);
  return it == steps_.end() ? nullptr : &it->second;
}

Job* JobTable::job(const std::string& job_id) {
  auto it = jobs_.find(job_id);
  return it == jobs_.end() ? nullptr : it->second->job;
}

void JobTable::forEachJob(
    const std::function<void(const std::string& schedd, Job* job, const std::vector<StepEntry*>& steps)>& f) const {
  // The callback gets the live entries and must not insert or drop jobs, since that would change
  // the map being walked.
  for (const auto& [id, entry] : jobs_) f(entry->schedd, entry->job, entry->entries);
}

int JobTable::stepCount(const std::string& schedd) const {
  auto it = steps_by_schedd_.find(schedd);
  return it == steps_by_schedd_.end() ? 0 : it->second;
}

// A step exactly ended_memory_ old still counts as recent; dropJob forgets it only beyond that, so
// the two limits agree.
bool JobTable::endedRecently(const std::string& step_id, double now) const {
  auto it = ended_.find(step_id);
  return it != ended_.end() && now - it->second <= ended_memory_;
}

// Needs e.step to be set; a missing job merely gives zeros. The queue time is filled in first
// because plainSysprio derives the priority from it.
OrderKey JobTable::orderKeyOf(StepEntry& e) {
  OrderKey k;
  JobStep* s = e.step;
  Job* job = e.job;
  k.qdate = job != nullptr ? job->queueTime() : 0;
  k.favoured = (s->flags() & ORDERED) != 0 || isFavoured(e);
  k.q_sysprio = plainSysprio(*s, k.qdate);
  k.prio = s->prio();
  k.job_number = job != nullptr ? job->number() : 0;
  k.step_number = s->number();
  k.e = &e;
  return k;
}

bool samePlace(const OrderKey& a, const OrderKey& b) {
  return a.favoured == b.favoured && a.q_sysprio == b.q_sysprio && a.prio == b.prio && a.qdate == b.qdate &&
         a.job_number == b.job_number && a.step_number == b.step_number && a.e == b.e;
}

void JobTable::reorder(StepEntry& e) {
  if (!e.ordered) return;
  OrderKey k = orderKeyOf(e);
  // NO_ALLOCATE is not part of the key, so it is compared separately: the flag can change while
  // the place stays the same.
  bool no_machines = (e.step->flags() & NO_ALLOCATE) != 0;
  // An unchanged place is left alone: a cycle may be walking the order.
  if (samePlace(k, e.order_key) && no_machines == (no_allocate_.count(e.order_key) != 0)) return;
  // The old key is needed to find the step in each index, so all three erasures come before
  // order_key is overwritten. A pending change mark moves to the new key instead of being lost.
  bool was_changed = changed_.erase(e.order_key) != 0;
  order_.erase(e.order_key);
  no_allocate_.erase(e.order_key);
  e.order_key = k;
  order_.insert(k);
  if (no_machines) no_allocate_.insert(k);
  if (was_changed) changed_.insert(k);
}

// indexStep keeps every ordered step in idle_, and reorder does not touch idle_, so this walk
// reaches them all without disturbing itself.
void JobTable::reorderAll() {
  for (const auto& waiting : idle_) reorder(*waiting.second);
}

void JobTable::unindexStep(StepEntry& e) {
  if (!e.ordered) return;
  order_.erase(e.order_key);
  no_allocate_.erase(e.order_key);
  changed_.erase(e.order_key);
  e.ordered = false;
}

// The one place that files a step after its state, copy or dispatch has changed. It can be called
// repeatedly: a step already ordered is only moved if its key differs.
void JobTable::indexStep(StepEntry& e) {
  if (idleState(e.state) && !finalState(e.state)) {
    idle_[e.id] = &e;
    if (!e.ordered) {
      e.ordered = true;
      e.order_key = orderKeyOf(e);
      order_.insert(e.order_key);
      if ((e.step->flags() & NO_ALLOCATE) != 0) no_allocate_.insert(e.order_key);
    } else {
      reorder(e);
    }
    // Marked even when the place is unchanged, because something else about the step may have
    // altered.
    changed_.insert(e.order_key);
  } else {
    idle_.erase(e.id);
    unindexStep(e);
  }
  // Holding is separate from waiting: a step just given a dispatch can still be Idle and then
  // stands in both indexes.
  if (e.has_dispatch)
    holding_.insert(e.id);
  else
    holding_.erase(e.id);
}

void JobTable::eraseStep(const std::string& step_id) {
  auto it = steps_.find(step_id);
  if (it == steps_.end()) return;
  ended(step_id);
  // The index keys point at this entry, so they go before the entry does.
  unindexStep(it->second);
  idle_.erase(step_id);
  holding_.erase(step_id);
  steps_.erase(it);
}

// Puts the job's waiting steps among the changed ones, for when the state of one step may matter
// to its siblings.
void JobTable::touchJob(const std::string& job_id) {
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return;
  for (StepEntry* e : it->second->entries)
    if (e->ordered) changed_.insert(e->order_key);
}

void JobTable::changed(StepEntry& e) {
  // Derived values are dropped even for a step that is not waiting, so they cannot outlive the
  // change.
  e.forgetDerived();
  if (!e.ordered) return;
  reorder(e);
  changed_.insert(e.order_key);
}

// Each change is handed out once. The pointers hold only until their steps are erased, so use them
// under the same hold of the lock.
std::vector<StepEntry*> JobTable::takeChanged() {
  std::vector<StepEntry*> out;
  out.reserve(changed_.size());
  for (const OrderKey& k : changed_) out.push_back(k.e);
  changed_.clear();
  return out;
}

void JobTable::noteState(StepEntry& e) { indexStep(e); }

void JobTable::freeDispatch(StepEntry& e) {
  e.has_dispatch = false;
  e.dispatch = Dispatch();
  indexStep(e);
}

void JobTable::setDispatch(StepEntry& e, const Dispatch& d) {
  e.has_dispatch = true;
  e.dispatch = d;
  // Only a later dispatch counts: after one at 500, setting 500 again adds nothing, while 600 adds
  // one. insert resets the count when a new copy arrives.
  if (d.time > e.last_dispatch_time) {
    e.last_dispatch_time = d.time;
    ++e.dispatches_since_copy;
  }
  indexStep(e);
}

namespace {

// Whether a step of the copy holds machines (it runs, or is about to).
bool copyRuns(Job* job) {
  UiLink<JobStep>* at = nullptr;
  for (JobStep* s = job->stepList().first(at); s != nullptr; s = job->stepList().next(at)) {
    if (vd::holdsDispatchMachines(s->state())) return true;
  }
  return false;
}

}  // namespace

std::vector<JobTable::DuplicateRemoval> JobTable::takeDuplicateRemovals() {
  std::vector<DuplicateRemoval> out;
  out.swap(duplicate_removals_);
  return out;
}

// Takes ownership of job on every path: it is freed when turned away, otherwise kept by its entry.
// The result lists the copy's step ids and is empty when the copy was turned away; refused is set
// only for a copy without a cluster record.
std::vector<std::string> JobTable::insert(Job* job, double now, bool from_sync, bool* refused) {
  std::string id = job->id().c_str();
  std::string schedd = job->holderHost().c_str();
  if (refused) *refused = false;
  auto known = jobs_.find(id);
  if (known != jobs_.end() && vd::nameCompare(known->second->schedd.c_str(), schedd.c_str()) != 0) {
    // Two queue daemons hold one id: mixing their copies would lose both.
    const std::string holder = known->second->schedd;
    if (job->clusterInfo() == nullptr) {
      dprintfx(D_ALWAYS, "Job %s of %s is held by %s already; the copy has no cluster record and is refused.\n",
               id.c_str(), schedd.c_str(), holder.c_str());
      if (refused) *refused = true;
      vd::freeElement(job);
      return {};
    }
    // entryIdle needs every step Idle, while entryRuns needs just one step that holds machines.
    bool entryIdle = true, entryRuns = false;
    for (const StepEntry* e : known->second->entries) {
      if (!idleState(e->state)) entryIdle = false;
      if (vd::holdsDispatchMachines(e->state)) entryRuns = true;
    }
    bool newcomerRuns = copyRuns(job);
    if (entryRuns && newcomerRuns) {
      dprintfx(D_ALWAYS, "Job %s runs from both %s and %s; the copy of %s stays and nothing is removed.\n",
               id.c_str(), holder.c_str(), schedd.c_str(), holder.c_str());
      vd::freeElement(job);
      return {};
    }
    // The newcomer wins only when it runs and the table's copy is wholly Idle. If both merely
    // wait, the copy already here stays.
    if (!(entryIdle && newcomerRuns)) {
      dprintfx(D_ALWAYS, "Job %s of %s duplicates the copy of %s, which stays; the duplicate is removed.\n",
               id.c_str(), schedd.c_str(), holder.c_str());
      duplicate_removals_.push_back({schedd, id});
      vd::freeElement(job);
      return {};
    }
    dprintfx(D_ALWAYS, "Job %s runs from %s while the copy of %s waits; the waiting copy is removed.\n", id.c_str(),
             schedd.c_str(), holder.c_str());
    duplicate_removals_.push_back({holder, id});
    // The waiting copy leaves as a job of its own holder; the runner comes
    // in below.
    dropJob(id, now);
  }
  auto entry = std::make_unique<JobEntry>();
  entry->job = job;
  entry->schedd = schedd;
  entry->inserted = ++insert_serial_;
  std::set<std::string> fresh_ids;
  UiLink<JobStep>* at = nullptr;
  for (JobStep* s = job->stepList().first(at); s != nullptr; s = job->stepList().next(at)) {
    std::string sid = s->id().c_str();
    fresh_ids.insert(sid);
    entry->steps.push_back(sid);
    StepEntry e;
    auto old = steps_.find(sid);
    bool known = old != steps_.end();
    if (known) {
      // Starting from the old entry keeps its rejections, dispatch and, above all, its ordered
      // mark and order key, without which indexStep could not find the step's old place.
      e = old->second;
      if (e.state != s->state() || e.qd_dispatch_time != s->dispatchTime()) {
        // The queue daemon moved on: what this daemon decided of the old
        // state goes; what it remembers of the step stays.
        e.refresh_pending = false;
        e.schedule_result.clear();
      }
    }
    e.id = sid;
    e.job_id = id;
    e.schedd = schedd;
    e.step = s;
    e.job = job;
    e.dispatches_since_copy = 0;
    e.forgetDerived();
    e.state = s->state();
    e.qd_dispatch_time = s->dispatchTime();
    if (vd::holdsDispatchMachines(e.state)) {
      // The step runs: hold what its copy shows, unless this daemon holds
      // that very dispatch already.
      if (!(e.has_dispatch && e.dispatch.time == s->dispatchTime())) {
        e.has_dispatch = true;
        e.dispatch = dispatchOf(*s);
      }
      e.dispatch.confirmed = true;
      e.dispatch.in_doubt = false;
      e.dispatch.starters_freed = e.state == STATE_PREEMPTED;
      // The time is raised without counting a dispatch, since dispatches_since_copy covers only
      // those made after this copy.
      if (e.dispatch.time > e.last_dispatch_time) e.last_dispatch_time = e.dispatch.time;
    } else if (finalState(e.state) || (from_sync && !idleState(e.state))) {
      if (finalState(e.state)) ended(sid);
      e.has_dispatch = false;
      e.dispatch = Dispatch();
    } else if (from_sync && idleState(e.state) && e.has_dispatch) {
      // Shown Idle by its queue daemon after its last JobStart: nothing
      // holds the machines.
      e.has_dispatch = false;
      e.dispatch = Dispatch();
    }
    if (from_sync && (s->flags() & NO_ALLOCATE) != 0 && s->dispatchTime() != 0) e.started_without_machines = true;
    // Assigning into the existing slot keeps the entry's address, which the indexes and order keys
    // hold.
    StepEntry& kept = steps_[sid];
    kept = e;
    indexStep(kept);
    entry->entries.push_back(&kept);
  }
  auto prev = jobs_.find(id);
  if (prev != jobs_.end()) {
    // Steps the new copy leaves out are erased while the old job entry still exists to name them.
    for (const std::string& sid : prev->second->steps)
      if (fresh_ids.count(sid) == 0) eraseStep(sid);
    if (prev->second->schedd != schedd) jobs_by_schedd_[prev->second->schedd].erase(id);
    // The old count goes out before the new one comes in: with 10 steps for the queue daemon, a
    // job shrinking from 3 steps to 2 leaves 9.
    steps_by_schedd_[prev->second->schedd] -= static_cast<int>(prev->second->steps.size());
  }
  steps_by_schedd_[schedd] += static_cast<int>(entry->steps.size());
  // Replacing the entry frees the old Job, so by now the kept steps must point into the new one.
  jobs_[id] = std::move(entry);
  jobs_by_schedd_[schedd].insert(id);
  // A copy whose steps are all final leaves at once, so the ids returned may name steps the table
  // no longer holds.
  dropJobIfFinal(id, now);
  return std::vector<std::string>(fresh_ids.begin(), fresh_ids.end());
}

// The id is passed by value because callers hand in the job_id of a step entry, and the loop below
// erases that entry.
void JobTable::dropJob(std::string job_id, double now) {
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return;
  for (const std::string& sid : it->second->steps) {
    eraseStep(sid);
    ended_[sid] = now;
  }
  jobs_by_schedd_[it->second->schedd].erase(job_id);
  steps_by_schedd_[it->second->schedd] -= static_cast<int>(it->second->steps.size());
  dprintfx(D_NEGOTIATE, "Job %s leaves the job table.\n", job_id.c_str());
  jobs_.erase(it);
  // The memory of ended steps keeps only what is recent.
  for (auto e = ended_.begin(); e != ended_.end();) e = now - e->second > ended_memory_ ? ended_.erase(e) : ++e;
}

void JobTable::dropJobIfFinal(std::string job_id, double now) {
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return;
  for (const std::string& sid : it->second->steps) {
    auto s = steps_.find(sid);
    // One step that is not final keeps the whole job; a step already gone from the table does not
    // hold it back.
    if (s != steps_.end() && !finalState(s->second.state)) return;
  }
  dropJob(job_id, now);
}

void JobTable::dropStep(const std::string& step_id, double now) {
  StepEntry* e = find(step_id);
  if (e == nullptr) return;
  // A dropped step is final for its job (Removed), so the job goes once
  // its other steps are final too.
  e->state = STATE_REMOVED;
  ended(step_id);
  freeDispatch(*e);
  touchJob(e->job_id);
  // This may erase the entry, so e is not used afterwards.
  dropJobIfFinal(e->job_id, now);
}

// Takes over every job in the list and leaves the list empty. Jobs of the queue daemon that are
// missing from its answer are dropped, except those that came in after the answer was asked for.
void JobTable::replaceAll(const std::string& schedd, std::vector<Job*>& jobs, double now,
                          unsigned long long asked_at) {
  std::set<std::string> returned;
  for (Job* j : jobs) {
    if (vd::nameCompare(j->holderHost().c_str(), schedd.c_str()) != 0) {
      dprintfx(D_ALWAYS, "SendAllJobs: job %s of %s is not held by %s; it is ignored.\n", j->id().c_str(),
               j->holderHost().c_str(), schedd.c_str());
      vd::freeElement(j);
      continue;
    }
    // The id is noted before insert, which may free the job.
    returned.insert(j->id().c_str());
    insert(j, now, true);
  }
  jobs.clear();
  std::vector<std::string> gone;
  for (const std::string& id : jobs_by_schedd_[schedd]) {
    if (returned.count(id) != 0) continue;
    auto j = jobs_.find(id);
    // With asked_at 7, a missing job that came in as number 8 stays, since the answer may predate
    // it; number 7 or lower goes.
    if (j != jobs_.end() && j->second->inserted > asked_at) {
      dprintfx(D_NEGOTIATE, "SendAllJobs: job %s came in after the answer of %s was asked for; it stays.\n",
               id.c_str(), schedd.c_str());
      continue;
    }
    gone.push_back(id);
  }
  // Dropped in a second pass because dropJob erases from the very set walked above.
  for (const std::string& id : gone) {
    dprintfx(D_NEGOTIATE, "SendAllJobs: %s no longer holds job %s.\n", schedd.c_str(), id.c_str());
    dropJob(id, now);
  }
}

ReportEffect JobTable::apply(const Report& r, double now, double reject_seconds) {
  ReportEffect out;
  StepEntry* e = find(r.step_id);
  bool final_report = r.code == vd::kCmdStepDispatched || r.code == vd::kCmdStepComplete;
  if (e == nullptr) {
    out.unknown = true;
    // An unknown step calls for a sync with its owner unless the report is a final one or the step
    // ended lately, when a late report is to be expected.
    out.sync_owner = !final_report && !endedRecently(r.step_id, now);
    return out;
  }
  out.owner = e->schedd;
  bool eleven_or_twelve = r.code == vd::kCmdStepRejected || r.code == vd::kCmdStepReport12;
  // A report that carries a time must match the dispatch held: against one at 500, a report for
  // 400 is stale. A time of 0 skips this test.
  if (r.dispatch_time != 0 && (!e->has_dispatch || r.dispatch_time != e->dispatch.time)) {
    out.stale = true;
    return out;
  }
  if (eleven_or_twelve && e->has_dispatch && !e->dispatch.confirmed) {
    // The report belongs to an earlier dispatch: the current one stays.
    if (r.code == vd::kCmdStepRejected && !r.machine.empty())
      e->reject_until[r.machine] = now + reject_seconds;
    out.stale = true;
    return out;
  }
  out.applied = true;
  switch (r.code) {
    case vd::kCmdStepReport114:
      e->state = STATE_PENDING;
      if (e->has_dispatch) {
        e->dispatch.confirmed = true;
        e->dispatch.in_doubt = false;
      }
      break;
    case vd::kCmdStepReport9:
    case vd::kCmdStepReport99:
      e->state = STATE_RUNNING;
      if (e->has_dispatch) {
        e->dispatch.confirmed = true;
        e->dispatch.in_doubt = false;
      }
      break;
    case vd::kCmdStepReport98:
      e->state = STATE_PREEMPTED;
      if (e->has_dispatch) e->dispatch.starters_freed = true;
      out.cycle = true;
      break;
    case vd::kCmdStepComplete:
      e->state = STATE_COMPLETED;
      e->step->setCompletionCode(r.completion_code);
      out.cycle = true;
      break;
    case vd::kCmdStepDispatched:
      e->state = STATE_REMOVED;
      out.cycle = true;
      break;
    case vd::kCmdStepRejected:
    case vd::kCmdStepReport12:
      e->state = STATE_IDLE;
      // The step waits again but is marked for a fresh copy; with now at 1000 and reject_seconds
      // at 60, the rejecting machine is barred until 1060.
      e->refresh_pending = true;
      out.refresh = true;
      out.cycle = true;
      if (r.code == vd::kCmdStepRejected && !r.machine.empty()) e->reject_until[r.machine] = now + reject_seconds;
      break;
    default:
      out.applied = false;
      return out;
  }
  // The job's copy gets the new state too, so that code reading the step directly agrees with the
  // entry.
  e->step->setState(e->state);
  // Pending, Running and Preempted keep their machines; the other states give them up, and
  // freeDispatch files the step as well.
  if (e->state != STATE_PENDING && e->state != STATE_RUNNING && e->state != STATE_PREEMPTED) {
    freeDispatch(*e);
  } else {
    indexStep(*e);
  }
  touchJob(e->job_id);
  if (finalState(e->state)) {
    ended(r.step_id);
    // Comes last because it may erase e together with its job.
    dropJobIfFinal(e->job_id, now);
  }
  return out;
}

}  // namespace cm
