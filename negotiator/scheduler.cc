#include "negotiator/scheduler.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "negotiator/cm_model.h"
#include "negotiator/dependency.h"
#include "negotiator/dispatch.h"
#include "negotiator/matcher.h"
#include "negotiator/schedd_orders.h"
#include "vdapi/config/configuration.h"
#include "vdapi/framework/config_lock.h"
#include "vdapi/framework/trans_action.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine_resources.h"
#include "vdapi/model/node.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/step_vars.h"
#include "vdapi/model/task.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/net/resolver.h"
#include "vdapi/queue/machine_queue.h"
#include "vdapi/queue/machine_queue_set.h"
#include "vdapi/sync/clock.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/sync/thread.h"

namespace cm {

namespace {

double keySeconds(const char* key, double fallback) {
  string v = param(key);
  return v.empty() ? fallback : atof(v.c_str());
}

double scaled(double seconds) { return vd::scaleInterval(static_cast<int>(seconds * 1000)) / 1000.0; }

// The queue daemon host a step id names ("host.job.step").
std::string hostOfStepId(const std::string& id) {
  size_t last = id.rfind('.');
  if (last == std::string::npos || last == 0) return "";
  size_t job = id.rfind('.', last - 1);
  return job == std::string::npos ? "" : id.substr(0, job);
}

}  // namespace

double cycleDelay() { return scaled(keySeconds("NEGOTIATOR_CYCLE_DELAY", 20) / 1000.0); }
double negotiatorInterval() {
  double v = keySeconds("NEGOTIATOR_INTERVAL", 30);
  return v < 1 ? 0 : scaled(v);
}
double rejectMemory() { return scaled(keySeconds("REJECT_MEMORY", 300)); }
double resyncInterval() { return scaled(keySeconds("CM_RESYNC_INTERVAL", 900)); }
double startupSettle() { return scaled(keySeconds("CM_STARTUP_SETTLE", 10)); }

Scheduler& Scheduler::instance() {
  static Scheduler* s = new Scheduler();  // lives as long as the process
  return *s;
}

void Scheduler::start() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (running_) return;
    running_ = true;
    started_ = now();
    last_cycle_ = started_;
    last_resync_ = started_;
  }
  {
    // Every queue daemon host is synchronised before the first cycle.
    std::unique_lock<std::shared_mutex> g(model().lock);
    model().jobs.setEndedMemory(model().startdTimeout());
    for (MachineRecord& m : model().machines())
      if (m.configured.schedd_host) requestSync(m.name, "start-up");
  }
  int rc = Thread::start(Thread::default_attrs, &Scheduler::body, this, 0, "negotiator");
  if (rc < 0 && rc != -99) dprintfx(D_ALWAYS, "The negotiator thread cannot start (%d).\n", rc);
}

void Scheduler::stop() {
  std::lock_guard<std::mutex> g(lock_);
  stopping_ = true;
  wake_.notify_all();
}

void Scheduler::body(void* self) { static_cast<Scheduler*>(self)->loop(); }

void Scheduler::trigger(const char* why) {
  std::lock_guard<std::mutex> g(lock_);
  if (!wanted_) {
    wanted_ = true;
    wanted_at_ = now() + cycleDelay();
    dprintfx(D_FULLDEBUG, "A negotiator cycle is wanted: %s.\n", why);
  }
  wake_.notify_all();
}

void Scheduler::send(const std::string& schedd, OutboundTransAction* t) {
  t->get_ref("cm::Scheduler::send");
  std::lock_guard<std::mutex> g(lock_);
  outbox_.push_back({schedd, t});
  wake_.notify_all();
}

void Scheduler::requestSync(const std::string& schedd, const char* why) {
  ScheddEntry& s = model().jobs.schedd(schedd);
  if (s.state == SyncState::kSyncing) {
    s.resync_wanted = true;
    return;
  }
  dprintfx(D_NEGOTIATE, "The jobs of %s are read again: %s.\n", schedd.c_str(), why);
  s.state = SyncState::kSyncing;
  send(schedd, makeSendAllJobs(schedd));
}

std::vector<std::pair<std::string, OutboundTransAction*>> Scheduler::takeOutbox() {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<std::pair<std::string, OutboundTransAction*>> out;
  out.swap(outbox_);
  return out;
}

void Scheduler::flushOutbox() {
  std::vector<std::pair<std::string, OutboundTransAction*>> out;
  {
    std::lock_guard<std::mutex> g(lock_);
    out.swap(outbox_);
  }
  if (out.empty()) return;
  bool gained = Thread::gainControl() != 0;
  for (auto& o : out) {
    auto* m = dynamic_cast<VdMachine*>(Machine::get_machine(o.first.c_str()));
    MachineQueue* q = m != nullptr ? m->queueSet().scheddQueue(m->name().c_str()) : nullptr;
    if (q == nullptr || q->enQueue(o.second, m) != 1)
      dprintfx(D_ALWAYS, "%s for %s could not be queued.\n", transaction_name(o.second->command()), o.first.c_str());
    o.second->rel_ref("cm::Scheduler::send");
  }
  if (gained) Thread::loseControl();
}

bool Scheduler::settled(double at) {
  if (settle_done_) return true;
  bool all = true;
  {
    std::shared_lock<std::shared_mutex> g(model().lock);
    for (MachineRecord& m : model().machines()) {
      if (!m.configured.schedd_host) continue;
      auto& schedds = model().jobs.schedds();
      auto it = schedds.find(m.name);
      if (it == schedds.end() || !it->second.answered_once) all = false;
    }
  }
  if (all || at - started_ >= startupSettle()) {
    settle_done_ = true;
    dprintfx(D_NEGOTIATE, "The start-up settle ends: %s.\n",
             all ? "every queue daemon answered" : "its time ran out");
  }
  return settle_done_;
}

void Scheduler::loop() {
  for (;;) {
    flushOutbox();
    {
      std::unique_lock<std::mutex> g(lock_);
      if (stopping_) return;
      double at = now();
      double interval = negotiatorInterval();
      double next = 1e18;
      if (wanted_) next = wanted_at_;
      if (interval > 0) next = std::min(next, last_cycle_ + interval);
      if (!settle_done_) next = std::min(next, at + 0.05);
      double resync = resyncInterval();
      if (resync > 0) next = std::min(next, last_resync_ + resync);
      if (next <= at && outbox_.empty()) {
        // Due: on below.
      } else if (outbox_.empty()) {
        double wait = std::min(next - at, 1.0);
        wake_.wait_for(g, std::chrono::milliseconds(static_cast<long long>(std::max(wait, 0.001) * 1000)));
        continue;
      } else {
        continue;
      }
    }
    double at = now();
    if (resyncInterval() > 0 && at - last_resync_ >= resyncInterval()) {
      last_resync_ = at;
      std::unique_lock<std::shared_mutex> g(model().lock);
      for (MachineRecord& m : model().machines())
        if (m.configured.schedd_host) requestSync(m.name, "the periodic synchronisation");
    }
    if (!settled(at)) continue;
    bool periodic = negotiatorInterval() > 0 && at - last_cycle_ >= negotiatorInterval();
    bool wanted;
    {
      std::lock_guard<std::mutex> g(lock_);
      wanted = wanted_ && wanted_at_ <= at;
      if (wanted) wanted_ = false;
    }
    if (!wanted && !periodic) continue;
    last_cycle_ = at;
    runCycle();
  }
}

namespace {

struct Candidate {
  StepEntry* e;
  bool favoured;
  int q_sysprio;
  int prio;
  int qdate;
  int job_number;
  int step_number;
};

bool stateTakesWork(const MachineRecord& m) {
  if (m.startd == nullptr) return false;
  std::string state = m.startd->startdState().c_str();
  return state != "Drain" && state != "Flush" && state != "Suspend" && m.startd->startdFlag() != 0;
}

// What the table's steps, and the running steps a machine daemon lists
// that the table does not hold, take of each machine.
struct Held {
  std::map<std::string, int> starters;
  std::map<std::string, std::map<std::string, int>> classes;
};

Held heldSlots(double at, std::set<std::string>* unknown_owners) {
  Held h;
  JobTable& jobs = model().jobs;
  for (const std::string& id : jobs.holding()) {
    StepEntry* e = jobs.find(id);
    if (e == nullptr || !e->has_dispatch || e->dispatch.starters_freed) continue;
    std::string cls = e->step->stepVars().jobClass().c_str();
    for (const auto& m : e->dispatch.machines) {
      int n = std::max(1, m.second);
      std::string name = vd::canonicalHostName(m.first.c_str()).c_str();
      h.starters[name] += n;
      h.classes[name][cls] += n;
    }
  }
  for (MachineRecord& m : model().machines()) {
    VdRunpolicy* p = m.startd ? m.startd->runPolicy() : nullptr;
    if (p == nullptr) continue;
    UiLink<VdRunclass>* c = nullptr;
    while (VdRunclass* rc = p->runClasses().list().next(c)) {
      for (int i = 0; i < rc->stepIds().size(); ++i) {
        std::string id = rc->stepIds()[i].c_str();
        if (jobs.find(id) != nullptr || jobs.endedRecently(id, at)) continue;
        h.starters[m.name] += 1;
        h.classes[m.name][rc->name().c_str()] += 1;
        // One synchronisation per such step: its queue daemon may not
        // know it either.
        static std::set<std::string> asked;
        if (unknown_owners != nullptr && asked.insert(id).second) unknown_owners->insert(hostOfStepId(id));
      }
    }
  }
  return h;
}

std::vector<MachineView> machineViews(double at, const Held& held) {
  std::vector<MachineView> out;
  for (MachineRecord& m : model().machines()) {
    if (m.configured.submit_only) continue;
    MachineView v;
    v.name = m.name;
    v.up = !model().startdDown(m, at) && stateTakesWork(m);
    v.record = m.startd.get();
    bool all = false;
    std::vector<RunClass> offered = model().offeredClasses(m, &all);
    v.all_classes = all;
    auto hc = held.classes.find(m.name);
    for (const RunClass& c : offered) {
      int used = hc != held.classes.end() && hc->second.count(c.name) ? hc->second.at(c.name) : 0;
      v.free_class[c.name] = c.slots - used;
      if (c.flags & 0x2) v.drained.insert(c.name);
    }
    v.free_class.erase("allclasses");
    int limit = model().maxStarters(m);
    auto hs = held.starters.find(m.name);
    int used = hs != held.starters.end() ? hs->second : 0;
    v.free_starters = limit < 0 ? -1 : std::max(0, limit - used);
    if (all && limit < 0) v.free_starters = -1;
    if (VdRunpolicy* p = m.startd ? m.startd->runPolicy() : nullptr)
      v.start = scanShared(p->expression(VdRunpolicy::kStart).c_str(), nullptr);
    v.load = m.startd ? m.startd->loadAverage() : 0;
    out.push_back(v);
  }
  // No machine priority is configured: the least loaded first.
  std::stable_sort(out.begin(), out.end(), [](const MachineView& a, const MachineView& b) { return a.load < b.load; });
  return out;
}

// Requirement texts scanned once per cycle.
using ScanCache = std::map<std::string, std::pair<std::shared_ptr<EXPR>, bool>>;

StepView stepView(StepEntry& e, double at, bool* bad, ScanCache& scans) {
  StepView v;
  v.id = e.id;
  v.step = e.step;
  v.job_class = e.step->stepVars().jobClass().c_str();
  for (auto it = e.reject_until.begin(); it != e.reject_until.end();) {
    if (it->second <= at) {
      it = e.reject_until.erase(it);
    } else {
      v.rejected.insert(vd::canonicalHostName(it->first.c_str()).c_str());
      ++it;
    }
  }
  UiLink<Node>* nc = nullptr;
  while (Node* n = e.step->nodes().list().next(nc)) {
    NodeView nv;
    nv.min = n->minInstances();
    nv.max = n->maxInstances();
    UiLink<Task>* tc = nullptr;
    while (Task* t = n->tasks().list().next(tc))
      if (!t->isMaster()) nv.instances += t->numTasks();
    std::string text = n->requirements().c_str();
    auto hit = scans.find(text);
    if (hit == scans.end()) {
      bool wrong = false;
      std::shared_ptr<EXPR> x = scanShared(text, &wrong);
      hit = scans.emplace(text, std::make_pair(x, wrong)).first;
    }
    nv.requirements = hit->second.first;
    if (hit->second.second) *bad = true;
    v.nodes.push_back(nv);
  }
  return v;
}

// What the cluster offers at all: every class of every machine (Down ones
// with their last figures) and how many machines run steps. Made once per
// cycle.
struct Offer {
  std::set<std::string> classes;
  bool every_class = false;
  int machines = 0;
};

Offer clusterOffer() {
  Offer o;
  for (MachineRecord& m : model().machines()) {
    if (m.configured.submit_only) continue;
    ++o.machines;
    bool all = false;
    for (const RunClass& c : model().offeredClasses(m, &all)) o.classes.insert(c.name);
    if (all) o.every_class = true;
  }
  return o;
}

// Why a step can never run on this cluster, "" when it may.
std::string neverRuns(const StepView& v, const Offer& o) {
  if (!o.every_class && o.classes.count(v.job_class) == 0)
    return "class \"" + v.job_class + "\" is offered by no machine of the cluster";
  int wanted = 0;
  for (const NodeView& n : v.nodes) wanted += n.min;
  if (wanted > o.machines)
    return "the step needs " + std::to_string(wanted) + " machines; the cluster has " + std::to_string(o.machines);
  return "";
}

// What decides whether a step fits: steps of one shape that failed in a
// cycle fail again in it, since what they failed on only fills up. A step
// with a reject memory has a shape of its own. START and requirements see
// the step's class, owner, group, account and priority, so those are part
// of the shape.
std::string shapeOf(StepEntry& e) {
  if (!e.reject_until.empty()) return "";
  JobStep* s = e.step;
  std::string key = std::string(s->stepVars().jobClass().c_str()) + '\x1f' + s->stepVars().group().c_str() + '\x1f' + s->stepVars().account().c_str() +
                    '\x1f' + std::to_string(s->prio());
  Job* job = model().jobs.job(e.job_id);
  if (job != nullptr && job->credential() != nullptr) key += std::string("\x1f") + job->credential()->userName().c_str();
  UiLink<Node>* nc = nullptr;
  while (Node* n = s->nodes().list().next(nc))
    key += '\x1f' + std::to_string(n->minInstances()) + ',' + std::to_string(n->maxInstances()) + ',' +
           std::to_string(n->taskCount()) + ',' + n->requirements().c_str();
  return key;
}

int dispatchTimeFor(const StepEntry& e) {
  int t = static_cast<int>(::time(nullptr));
  return std::max(t, e.last_dispatch_time + 1);
}

}  // namespace

void Scheduler::runCycle() {
  struct Out {
    std::string schedd;
    OutboundTransAction* t;
  };
  std::vector<Out> out;
  std::set<std::string> unknown_owners;
  {
    vd::ConfigLockGuard config(vd::frameworkConfigLock(), vd::LockMode::kRead, "void cm::Scheduler::runCycle()");
    std::unique_lock<std::shared_mutex> g(model().lock);
    double at = now();
    JobTable& jobs = model().jobs;
    Held held = heldSlots(at, &unknown_owners);
    Matcher matcher(machineViews(at, held));
    std::vector<Candidate> cands;
    std::map<std::string, int> owners;
    for (const std::string& id : jobs.idle()) {
      StepEntry* e = jobs.find(id);
      if (e == nullptr || e->has_dispatch || e->refresh_pending || e->not_run_sent || e->started_without_machines)
        continue;
      JobStep* s = e->step;
      if ((s->flags() & (USER_HOLD | SYSTEM_HOLD | MOVE_JOB_HOLD)) != 0) continue;
      if (s->stepVars().startDate() > static_cast<long long>(::time(nullptr))) continue;
      e->cm_flags &= ~DEPENDENT_STEP;
      if (!s->dependency().empty()) {
        Job* owner_job = jobs.job(e->job_id);
        auto value = [&](const std::string& name, long long* v) -> bool {
          UiLink<JobStep>* at = nullptr;
          for (JobStep* o = owner_job ? owner_job->stepList().first(at) : nullptr; o != nullptr;
               o = owner_job->stepList().next(at)) {
            if (strcasecmp(o->name().c_str(), name.c_str()) != 0) continue;
            StepEntry* oe = jobs.find(o->id().c_str());
            int st = oe != nullptr ? oe->state : o->state();
            if (st == STATE_COMPLETED) *v = o->completionCode();
            else if (st == STATE_REMOVED) *v = kCcRemoved;
            else if (st == STATE_NOT_RUN) *v = kCcNotRun;
            else return false;
            return true;
          }
          return false;
        };
        Dependency d = judgeDependency(s->dependency().c_str(), value);
        if (d == Dependency::kWaiting) {
          e->cm_flags |= DEPENDENT_STEP;
          e->schedule_result = "its dependency is not met yet";
          continue;
        }
        if (d != Dependency::kMet) {
          std::string why = d == Dependency::kBad ? "the dependency \"" + std::string(s->dependency().c_str()) +
                                                        "\" does not parse"
                                                  : "its dependency can never be met";
          e->not_run_sent = true;
          e->schedule_result = why;
          dprintfx(D_ALWAYS, "Step %s can never run: %s.\n", e->id.c_str(), why.c_str());
          out.push_back({e->schedd, makeJobNotRun(e->id, why)});
          continue;
        }
      }
      // Whether the step's queue daemon takes starts, judged once per
      // queue daemon and cycle: 0 yes, 1 no, 7 Down.
      auto judged = owners.find(e->schedd);
      if (judged == owners.end()) {
        MachineRecord* owner = model().find(e->schedd);
        int verdict = 1;
        if (owner != nullptr) {
          int state = model().scheddState(*owner, at);
          verdict = state == 7 ? 7
                    : (jobs.schedd(e->schedd).state == SyncState::kSynced && !owner->configured.schedd_fenced && state == 0)
                        ? 0
                        : 1;
        }
        judged = owners.emplace(e->schedd, verdict).first;
      }
      e->cm_flags &= ~SCHEDD_DOWN;
      if (judged->second != 0) {
        if (judged->second == 7) e->cm_flags |= SCHEDD_DOWN;
        continue;
      }
      Job* job = jobs.job(e->job_id);
      int qdate = job != nullptr ? job->queueTime() : 0;
      int q = (s->flags() & SYSPRIO_FIXED) != 0 ? s->qSysprio() : -qdate;
      e->q_sysprio = q;
      cands.push_back({e, (s->flags() & ORDERED) != 0, q, s->prio(), qdate, job != nullptr ? job->number() : 0,
                       s->number()});
    }
    std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
      if (a.favoured != b.favoured) return a.favoured;
      if (a.q_sysprio != b.q_sysprio) return a.q_sysprio > b.q_sysprio;
      if (a.prio != b.prio) return a.prio > b.prio;
      if (a.qdate != b.qdate) return a.qdate < b.qdate;
      if (a.job_number != b.job_number) return a.job_number < b.job_number;
      return a.step_number < b.step_number;
    });
    int started = 0;
    ScanCache scans;
    std::map<std::string, std::string> failed_shapes;
    Offer offer = clusterOffer();
    for (Candidate& c : cands) {
      StepEntry& e = *c.e;
      bool no_machines = (e.step->flags() & NO_ALLOCATE) != 0;
      std::string shape = no_machines ? "" : shapeOf(e);
      auto failed = shape.empty() ? failed_shapes.end() : failed_shapes.find(shape);
      if (failed != failed_shapes.end()) {
        e.schedule_result = failed->second;
        continue;
      }
      bool bad = false;
      StepView v = stepView(e, at, &bad, scans);
      std::string never = bad ? "the requirements of the step do not parse" : neverRuns(v, offer);
      if (!never.empty()) {
        e.not_run_sent = true;
        e.schedule_result = never;
        dprintfx(D_ALWAYS, "Step %s can never run: %s.\n", e.id.c_str(), never.c_str());
        out.push_back({e.schedd, makeJobNotRun(e.id, never)});
        continue;
      }
      MatchResult r;
      if (!no_machines) {
        r = matcher.place(v);
        if (!r.placed) {
          e.schedule_result = r.reason;
          if (!shape.empty()) failed_shapes[shape] = r.reason;
          dprintfx(D_FULLDEBUG, "Step %s waits: %s.\n", e.id.c_str(), r.reason.c_str());
          continue;
        }
      }
      int time = dispatchTimeFor(e);
      int qd_time = e.step->dispatchTime();
      std::string fault = no_machines ? "" : attachDispatch(*e.step, r.placement, time);
      if (!fault.empty()) {
        dprintfx(D_ALWAYS, "Step %s: the dispatch is refused: %s; nothing is sent.\n", e.id.c_str(), fault.c_str());
        continue;
      }
      if (no_machines) e.step->setDispatchTime(time);
      datum unused{nullptr, 0};
      VdBufferStream body(&unused);
      bool written = writeJobStart(body, *e.step);
      // The table's copy keeps the queue daemon's word on the step; the
      // dispatch is this daemon's own record.
      e.step->removeDispatchData();
      e.step->setDispatchTime(qd_time);
      if (!written) {
        dprintfx(D_ALWAYS, "Step %s: the JobStart cannot be written.\n", e.id.c_str());
        continue;
      }
      Dispatch d;
      d.time = time;
      if (!no_machines)
        for (const NodePlacement& n : r.placement.nodes)
          for (const auto& m : n.machines) d.machines.push_back(m);
      jobs.setDispatch(e, d);
      e.schedule_result.clear();
      ++started;
      dprintfx(D_NEGOTIATE, "Step %s is started on %s (dispatch %d).\n", e.id.c_str(),
               d.machines.empty() ? "no machine" : d.machines[0].first.c_str(), time);
      out.push_back({e.schedd, makeJobStart(e.schedd, e.id, body.bytes(), time, no_machines)});
    }
    for (const std::string& owner : unknown_owners) {
      if (!owner.empty() && model().find(owner) != nullptr) {
        requestSync(owner, "a machine runs a step the table does not hold");
      } else {
        for (MachineRecord& m : model().machines())
          if (m.configured.schedd_host) requestSync(m.name, "a machine runs a step of no known queue daemon");
      }
    }
    dprintfx(D_NEGOTIATE, "Negotiator cycle: %d candidates, %d started.\n", static_cast<int>(cands.size()), started);
  }
  for (Out& o : out) send(o.schedd, o.t);
}

}  // namespace cm
