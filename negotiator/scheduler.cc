#include "negotiator/scheduler.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "negotiator/cm_model.h"
#include "negotiator/dependency.h"
#include "negotiator/dispatch.h"
#include "negotiator/matcher.h"
#include "negotiator/reservations.h"
#include "negotiator/schedd_orders.h"
#include "negotiator/usage.h"
#include "vdapi/config/reservation_settings.h"
#include "vdapi/config/admin_file.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/stanza_limit.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/framework/config_lock.h"
#include "vdapi/framework/trans_action.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/road_mark.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/adapter.h"
#include "vdapi/model/adapter_req.h"
#include "vdapi/model/machine_resources.h"
#include "vdapi/model/node.h"
#include "vdapi/model/resource_req.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/step_vars.h"
#include "vdapi/model/task.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/net/resolver.h"
#include "vdapi/parse/expr_eval.h"
#include "vdapi/parse/jcf_values.h"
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

void Scheduler::trigger(const char* why, bool steps_only, bool at_once) {
  if (apiScheduler()) {
    // Steps are placed when someone asks for a cycle, never on events.
    dprintfx(D_FULLDEBUG, "No negotiator cycle for %s: the API scheduler runs one on request only.\n", why);
    return;
  }
  askCycle(why, steps_only, at_once);
}

void Scheduler::askCycle(const char* why, bool steps_only, bool at_once) {
  std::lock_guard<std::mutex> g(lock_);
  if (!steps_only) full_wanted_ = true;
  double due = at_once ? now() : now() + cycleDelay();
  if (!wanted_) {
    wanted_ = true;
    wanted_why_ = why;
    wanted_at_ = due;
    dprintfx(D_FULLDEBUG, "A negotiator cycle is wanted: %s.\n", why);
  } else if (due < wanted_at_) {
    // Triggers that came while one runs are taken by the next cycle
    // anyway; a freed machine only brings it forward.
    wanted_why_ = why;
    wanted_at_ = due;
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
      next = std::min(next, last_tick_ + reservationTick());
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
    if (at - last_tick_ >= reservationTick()) {
      last_tick_ = at;
      tickReservations();
    }
    if (!settled(at)) continue;
    bool periodic = negotiatorInterval() > 0 && !apiScheduler() && at - last_cycle_ >= negotiatorInterval();
    bool wanted;
    std::string why = "the interval";
    {
      std::lock_guard<std::mutex> g(lock_);
      wanted = wanted_ && wanted_at_ <= at;
      if (wanted) wanted_ = false;
      if (wanted) why = wanted_why_;
    }
    if (!wanted && !periodic) continue;
    last_cycle_ = at;
    // The first trigger, as one word, in the mark's step field.
    std::replace(why.begin(), why.end(), ' ', '-');
    vd::roadMark("cm-cycle", why.c_str());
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
  // Views of the step's copy and its job's credential, which the cycle
  // leaves as they are.
  std::string_view user;
  std::string_view group;
  std::string_view cls;
  OrderKey key() const { return {favoured, q_sysprio, prio, qdate, job_number, step_number, e}; }
};

std::string_view view(const string& text) { return {text.c_str(), static_cast<size_t>(text.length())}; }

// Counts of queued steps by user or group name.
using QueuedCounts = std::map<std::string, int, std::less<>>;

void countQueued(QueuedCounts& counts, std::string_view name) {
  auto it = counts.find(name);
  if (it == counts.end()) it = counts.emplace(std::string(name), 0).first;
  it->second += 1;
}

bool stateTakesWork(const MachineRecord& m) {
  if (m.startd == nullptr) return false;
  std::string state = m.startd->startdState().c_str();
  return state != "Drain" && state != "Flush" && state != "Suspend" && m.startd->startdFlag() != 0;
}

// The names a priority expression sees besides its context's own.
class NamedValues : public vd::ExprContext {
 public:
  void set(const char* name, long long v) { values_[name] = v; }
  vd::ExprValue exprLookup(const char* name) const override {
    for (const auto& v : values_)
      if (strcasecmp(v.first.c_str(), name) == 0) return vd::ExprValue::integer(v.second);
    return vd::ExprValue();
  }

 private:
  std::map<std::string, long long> values_;
};

// A priority expression's number; false when it gives none (logged once
// per text and cycle by the caller).
bool priorityOf(const EXPR* e, const vd::ExprContext* first, const vd::ExprContext* second, double* out,
                std::string* why) {
  vd::ExprValue v;
  string error;
  if (!vd::evaluateExpr(e, first, second, v, error)) {
    *why = error.c_str();
    return false;
  }
  if (v.kind() != vd::ExprValue::kInt && v.kind() != vd::ExprValue::kFloat) {
    *why = "it does not give a number";
    return false;
  }
  *out = v.asFloat();
  return true;
}

int clampToInt(double v) {
  if (v != v) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(v);
}

// The consumable totals of a machine: its machine daemon's, else its
// stanza's `resources`.
std::map<std::string, long long> resourceTotals(const MachineRecord& m, const ResourceNames& names) {
  std::map<std::string, long long> out;
  if (m.startd != nullptr && m.startd->resources().count() > 0) {
    UiLink<VdResource>* r = nullptr;
    while (VdResource* res = m.startd->resources().list().next(r)) {
      std::string name = names.scheduled(res->name().c_str());
      if (!name.empty() && !names.isFloating(name)) out[name] = static_cast<long long>(res->total());
    }
    return out;
  }
  std::vector<std::pair<std::string, unsigned long long>> parsed;
  std::string why;
  if (!m.configured.resources.empty() && vd::parseResources(m.configured.resources.c_str(), &parsed, why))
    for (const auto& p : parsed) {
      std::string name = names.scheduled(p.first);
      if (!name.empty() && !names.isFloating(name)) out[name] = static_cast<long long>(p.second);
    }
  return out;
}

std::vector<MachineView> machineViews(double at, const Held& held, const ResourceNames& names) {
  std::vector<MachineView> out;
  std::string machprio = param("MACHPRIO").c_str();
  bool bad = false;
  std::shared_ptr<EXPR> prio = scanShared(machprio, &bad);
  if (bad) dprintfx(D_ALWAYS, "MACHPRIO \"%s\" does not scan; the least loaded machines come first.\n", machprio.c_str());
  bool prio_failed = false;
  for (MachineRecord& m : model().machines()) {
    if (m.configured.submit_only) continue;
    MachineView v;
    v.name = m.name;
    v.up = !model().startdDown(m, at) && stateTakesWork(m);
    v.record = m.startd.get();
    bool all = false;
    std::vector<RunClass> offered = model().offeredClasses(m, &all);
    v.all_classes = all;
    static const MachineHeld kNothing;
    auto found = held.machines.find(m.name);
    const MachineHeld& mh = found != held.machines.end() ? found->second : kNothing;
    for (const RunClass& c : offered) {
      auto used = mh.classes.find(c.name);
      v.free_class[c.name] = c.slots - (used != mh.classes.end() ? used->second : 0);
      if (c.flags & 0x2) v.drained.insert(c.name);
    }
    v.free_class.erase("allclasses");
    int limit = model().maxStarters(m);
    v.free_starters = limit < 0 ? -1 : std::max(0, limit - mh.starters);
    if (all && limit < 0) v.free_starters = -1;
    if (VdRunpolicy* p = m.startd ? m.startd->runPolicy() : nullptr) {
      v.start = scanShared(p->expression(VdRunpolicy::kStart).c_str(), nullptr);
      v.mode = p->machineMode().c_str();
    }
    v.load = m.startd ? m.startd->loadAverage() : 0;
    for (const auto& t : resourceTotals(m, names)) {
      auto used = mh.res.find(t.first);
      v.free_res[t.first] = t.second - (used != mh.res.end() ? used->second : 0);
    }
    v.running = mh.classes;
    v.steps_here = mh.steps;
    v.exclusive = mh.exclusive;
    if (m.startd != nullptr) {
      UiLink<VdAdapter>* ac = nullptr;
      while (VdAdapter* a = m.startd->adapters().list().next(ac)) {
        // An adapter that is down carries nothing.
        if (!a->up()) continue;
        AdapterView av;
        av.name = a->adapterName().c_str();
        av.network = a->networkType().c_str();
        if (auto* sw = dynamic_cast<VdSwitchAdapter*>(a)) av.free_windows = sw->windows(1);
        for (const std::string& key : {av.name, av.network}) {
          for (const auto& u : mh.adapter_users)
            if (strcasecmp(u.first.c_str(), key.c_str()) == 0) av.users += u.second;
          for (const auto& w : mh.adapter_windows)
            if (av.free_windows >= 0 && strcasecmp(w.first.c_str(), key.c_str()) == 0) av.free_windows -= w.second;
          for (const std::string& x : mh.adapter_exclusive)
            if (strcasecmp(x.c_str(), key.c_str()) == 0) av.exclusive = true;
        }
        if (av.free_windows < -1) av.free_windows = 0;
        v.adapters.push_back(av);
      }
    }
    if (prio) {
      std::string why;
      double p = 0;
      if (priorityOf(prio.get(), m.startd.get(), nullptr, &p, &why)) {
        v.prio = p;
      } else if (!prio_failed) {
        prio_failed = true;
        dprintfx(D_NEGOTIATE, "MACHPRIO gives no number for %s (%s); such a machine counts as 0.\n", m.name.c_str(),
                 why.c_str());
      }
    }
    out.push_back(v);
  }
  if (prio) {
    std::stable_sort(out.begin(), out.end(), [](const MachineView& a, const MachineView& b) { return a.prio > b.prio; });
  } else {
    // No machine priority is configured: the least loaded first.
    std::stable_sort(out.begin(), out.end(), [](const MachineView& a, const MachineView& b) { return a.load < b.load; });
  }
  return out;
}

// Requirement texts scanned once per cycle.
using ScanCache = std::map<std::string, std::pair<std::shared_ptr<EXPR>, bool>>;

// The step as the matcher sees it; *never gets why it can never run
// when part of it does not read.
StepView stepView(StepEntry& e, double at, double wall, const ResourceNames& names, std::string* never,
                  ScanCache& scans) {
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
  std::vector<std::vector<int>> geometry;
  std::string geometry_text = e.step->taskGeometry().c_str();
  if (geometry_text.find_first_not_of(" \t") != std::string::npos && !parseGeometry(geometry_text, &geometry))
    *never = "the task geometry \"" + geometry_text + "\" does not read";
  UiLink<Node>* nc = nullptr;
  while (Node* n = e.step->nodes().list().next(nc)) {
    NodeView nv;
    nv.min = n->minInstances();
    nv.max = n->maxInstances();
    UiLink<Task>* tc = nullptr;
    while (Task* t = n->tasks().list().next(tc))
      if (!t->isMaster()) nv.instances += t->numTasks();
    nv.per_machine = n->initiatorCount();
    nv.blocking = e.step->stepVars().blocking();
    nv.blocking_factor = e.step->stepVars().blockingFactor();
    if (!geometry.empty() && v.nodes.empty()) {
      size_t ids = 0;
      for (const auto& g : geometry) ids += g.size();
      if (static_cast<int>(ids) != nv.instances)
        *never = "the task geometry names " + std::to_string(ids) + " tasks, the step has " +
                 std::to_string(nv.instances);
      nv.geometry = geometry;
    }
    std::string text = n->requirements().c_str();
    auto hit = scans.find(text);
    if (hit == scans.end()) {
      bool wrong = false;
      std::shared_ptr<EXPR> x = scanShared(text, &wrong);
      hit = scans.emplace(text, std::make_pair(x, wrong)).first;
    }
    nv.requirements = hit->second.first;
    if (hit->second.second) *never = "the requirements of the step do not parse";
    v.nodes.push_back(nv);
  }
  StepNeeds needs = stepNeeds(*e.step, names);
  v.per_instance = needs.per_instance;
  v.floating = needs.floating;
  v.not_shared = needs.not_shared;
  v.adapters = needs.adapters;
  v.reservation = e.step->reservationId().c_str();
  v.image_size = e.step->stepVars().imageSize();
  v.large_page = e.step->largePage();
  v.exec_size = e.step->execSize();
  v.interactive = e.job != nullptr && e.job->kind() == JOB_INTERACTIVE;
  long long hard = e.step->stepVars().wallClockLimit().hard();
  v.end = hard >= 0 ? wall + static_cast<double>(hard) : kNever;
  return v;
}

// What the cluster offers at all: every class of every machine (Down ones
// with their last figures) and how many machines run steps. Made once per
// cycle.
struct Offer {
  std::set<std::string> classes;
  bool every_class = false;
  int machines = 0;
  std::map<std::string, long long> most;  // the largest total of each consumable
  std::map<std::string, long long> floating;
  // The machines' last reports, for requirements; a machine never heard
  // from may satisfy anything.
  std::vector<const VdMachine*> reported;
  bool unreported = false;
};

Offer clusterOffer(const ResourceNames& names) {
  Offer o;
  for (MachineRecord& m : model().machines()) {
    if (m.configured.submit_only) continue;
    ++o.machines;
    bool all = false;
    for (const RunClass& c : model().offeredClasses(m, &all)) o.classes.insert(c.name);
    if (all) o.every_class = true;
    for (const auto& t : resourceTotals(m, names)) o.most[t.first] = std::max(o.most[t.first], t.second);
    if (m.startd != nullptr) {
      o.reported.push_back(m.startd.get());
    } else {
      o.unreported = true;
    }
  }
  o.floating = names.floating_total;
  return o;
}

// Why a step can never run on this cluster, "" when it may.
std::string neverRuns(const StepView& v, const Offer& o) {
  if (!o.every_class && o.classes.count(v.job_class) == 0)
    return "class \"" + v.job_class + "\" is offered by no machine of the cluster";
  int wanted = 0;
  for (const NodeView& n : v.nodes) wanted += n.geometry.empty() ? n.min : static_cast<int>(n.geometry.size());
  if (wanted > o.machines)
    return "the step needs " + std::to_string(wanted) + " machines; the cluster has " + std::to_string(o.machines);
  for (const auto& need : v.per_instance) {
    auto most = o.most.find(need.first);
    long long total = most != o.most.end() ? most->second : 0;
    if (need.second > total)
      return need.first + " " + std::to_string(need.second) + " per task is above every machine's total (" +
             std::to_string(total) + ")";
  }
  // Requirements that hold on no machine (one that cannot be evaluated
  // there may hold).
  if (!o.unreported) {
    for (const NodeView& n : v.nodes) {
      if (!n.requirements) continue;
      bool anywhere = false;
      for (const VdMachine* m : o.reported) {
        int r = 0;
        if (evaluate_bool(n.requirements.get(), &r, v.step, m, 0) != 0 || r != 0) {
          anywhere = true;
          break;
        }
      }
      if (!anywhere) return "the requirements hold on no machine of the cluster";
    }
  }
  for (const auto& need : v.floating) {
    auto total = o.floating.find(need.first);
    if (total != o.floating.end() && need.second > total->second)
      return "floating resource " + need.first + " " + std::to_string(need.second) + " is above its total (" +
             std::to_string(total->second) + ")";
  }
  return "";
}

// What decides whether a step fits: steps of one shape that failed in a
// cycle fail again in it, since what they failed on only fills up. A step
// with a reject memory has a shape of its own. START and requirements see
// the step's class, owner, group, account and priority, so those are part
// of the shape.
std::string shapeKey(const StepEntry& e) {
  JobStep* s = e.step;
  std::string key = std::string(s->stepVars().jobClass().c_str()) + '\x1f' + s->stepVars().group().c_str() + '\x1f' + s->stepVars().account().c_str() +
                    '\x1f' + std::to_string(s->prio());
  if (e.job != nullptr && e.job->credential() != nullptr)
    key += std::string("\x1f") + e.job->credential()->userName().c_str();
  UiLink<Node>* nc = nullptr;
  while (Node* n = s->nodes().list().next(nc)) {
    key += '\x1f' + std::to_string(n->minInstances()) + ',' + std::to_string(n->maxInstances()) + ',' +
           std::to_string(n->taskCount()) + ',' + n->requirements().c_str();
    UiLink<Task>* tc = nullptr;
    while (Task* t = n->tasks().list().next(tc)) {
      UiLink<VdResourceReq>* rc = nullptr;
      while (VdResourceReq* r = t->resourceReqs().list().next(rc))
        key += std::string(",") + r->name().c_str() + '=' + std::to_string(r->amount());
    }
  }
  // What the consumables, adapters, reservations, backfill and the
  // machines' figures (image size, executables, MACHINE_MODE) look at.
  key += '\x1f' + std::to_string(s->stepVars().wallClockLimit().hard()) + ',' +
         std::to_string(s->stepVars().blocking()) + ',' + std::to_string(s->stepVars().blockingFactor()) + ',' +
         std::to_string(s->sharing()) + ',' + s->taskGeometry().c_str() + ',' + s->reservationId().c_str() + ',' +
         std::to_string(s->stepVars().imageSize()) + ',' + std::to_string(s->largePage()) + ',' +
         std::to_string(s->execSize()) + ',' + std::to_string(e.job != nullptr ? e.job->kind() : 0);
  UiLink<AdapterReq>* ac = nullptr;
  while (AdapterReq* a = s->adapterReqs().list().next(ac)) {
    string text;
    key += std::string(",") + a->format(text).c_str();
  }
  return key;
}

// The shape key, built once for the step's copy and kept in its entry
// until the copy changes; "" (a shape of its own) while it has a reject
// memory.
const std::string& shapeOf(StepEntry& e) {
  static const std::string kOwnShape;
  if (!e.reject_until.empty()) return kOwnShape;
  if (!e.shape_known) {
    e.shape = shapeKey(e);
    e.shape_hash = std::hash<std::string>()(e.shape);
    e.shape_known = true;
  }
  return e.shape;
}

// The shapes that failed in this cycle and why, found by the hash kept
// with each step's shape.
class FailedShapes {
 public:
  const std::string* find(const StepEntry& e) const {
    auto bucket = by_hash_.find(e.shape_hash);
    if (bucket == by_hash_.end()) return nullptr;
    for (const auto& f : bucket->second)
      if (f.first == e.shape) return &f.second;
    return nullptr;
  }
  void add(const StepEntry& e, const std::string& reason) {
    if (find(e) == nullptr) by_hash_[e.shape_hash].push_back({e.shape, reason});
  }

 private:
  std::unordered_map<size_t, std::vector<std::pair<std::string, std::string>>> by_hash_;
};

// The stanza values the limits and priorities read, each looked up once
// per cycle: the named stanza, else the type's "default" one.
class Stanzas {
 public:
  int value(int type, const std::string& name, const char* key) {
    auto k = std::make_tuple(type, name, std::string(key));
    auto hit = cache_.find(k);
    if (hit != cache_.end()) return hit->second;
    int v = vd::stanzaLimit(type, name, key);
    cache_[k] = v;
    return v;
  }
  // A priority: unset counts as 0.
  int priority(int type, const std::string& name) {
    int v = value(type, name, "priority");
    return v < 0 ? 0 : v;
  }

 private:
  std::map<std::tuple<int, std::string, std::string>, int> cache_;
};

struct Sysprio {
  std::string text;
  bool bad = false;
  std::shared_ptr<EXPR> expr;  // null: 0 - QDate
};

Sysprio scanSysprio() {
  Sysprio s;
  s.text = param("SYSPRIO").c_str();
  s.expr = scanShared(s.text, &s.bad);
  return s;
}

// q_sysprio of every candidate: SYSPRIO over the step's figures, else
// 0 - QDate; a step with SYSPRIO_FIXED keeps its own. Without SYSPRIO
// the candidates were given theirs as they were gathered, and the queued
// counts are not made.
void systemPriorities(std::vector<Candidate>& cands, const Sysprio& scanned, const Held& held,
                      const QueuedCounts& queued_user, const QueuedCounts& queued_group, Stanzas& stanzas) {
  const std::shared_ptr<EXPR>& sysprio = scanned.expr;
  if (!sysprio) return;
  auto count = [](const auto& map, std::string_view key, auto get) {
    auto it = map.find(std::string(key));
    return it == map.end() ? 0 : get(it->second);
  };
  bool logged = false;
  for (Candidate& c : cands) {
    JobStep* s = c.e->step;
    int q = plainSysprio(*s, c.qdate);
    if ((s->flags() & SYSPRIO_FIXED) == 0) {
      NamedValues v;
      v.set("UserPrio", c.prio);
      v.set("QDate", c.qdate);
      v.set("ClassSysprio", stanzas.priority(vd::kClassStanza, std::string(c.cls)));
      v.set("UserSysprio", stanzas.priority(vd::kUserStanza, std::string(c.user)));
      v.set("GroupSysprio", stanzas.priority(vd::kGroupStanza, std::string(c.group)));
      v.set("UserQueuedJobs", count(queued_user, c.user, [](int n) { return n; }));
      v.set("GroupQueuedJobs", count(queued_group, c.group, [](int n) { return n; }));
      v.set("UserRunningJobs", count(held.by_user, c.user, [](const RunningCount& n) { return n.steps; }));
      v.set("GroupRunningJobs", count(held.by_group, c.group, [](const RunningCount& n) { return n.steps; }));
      double p = 0;
      std::string why;
      if (priorityOf(sysprio.get(), &v, s, &p, &why)) {
        q = clampToInt(p);
      } else if (!logged) {
        logged = true;
        dprintfx(D_ALWAYS, "SYSPRIO gives no number for step %s (%s); 0 - QDate is used.\n", c.e->id.c_str(),
                 why.c_str());
      }
    }
    c.q_sysprio = q;
    c.e->q_sysprio = q;
  }
}

// The first limit of the step's user, group or class that holds it back
// now, "" when none: maxjobs (running steps), max_total_tasks (running
// tasks), and the class's max_processors (the step's own tasks).
std::string limitReached(const Candidate& c, int tasks, const Held& held, Stanzas& stanzas) {
  struct Kind {
    int type;
    const std::string* name;
    const std::map<std::string, RunningCount>* running;
    unsigned bit;
    const char* what;
  };
  const std::string user(c.user), group(c.group), cls(c.cls);
  const Kind kinds[] = {{vd::kUserStanza, &user, &held.by_user, USER_MAXJOBS, "user"},
                        {vd::kGroupStanza, &group, &held.by_group, GROUP_MAXJOBS, "group"},
                        {vd::kClassStanza, &cls, &held.by_class, CLASS_MAXJOBS, "class"}};
  for (const Kind& k : kinds) {
    auto it = k.running->find(*k.name);
    RunningCount now = it != k.running->end() ? it->second : RunningCount();
    int maxjobs = stanzas.value(k.type, *k.name, "maxjobs");
    if (maxjobs >= 0 && now.steps >= maxjobs) {
      c.e->cm_flags |= k.bit;
      return std::string("the ") + k.what + " " + *k.name + " runs its maxjobs of " + std::to_string(maxjobs) + " steps";
    }
    int max_tasks = stanzas.value(k.type, *k.name, "max_total_tasks");
    if (max_tasks >= 0 && now.tasks + tasks > max_tasks)
      return std::string("the ") + k.what + " " + *k.name + " would pass its max_total_tasks of " +
             std::to_string(max_tasks);
  }
  int max_processors = stanzas.value(vd::kClassStanza, cls, "max_processors");
  if (max_processors >= 0 && tasks > max_processors)
    return "the class " + cls + " allows " + std::to_string(max_processors) + " processors, the step has " +
           std::to_string(tasks);
  return "";
}

// What holds over the whole cycle: the floating resources free and the
// reservations. START_CLASS rules are given to the matcher class by class
// as the steps of a class come up.
MatchRules matchRules(const ResourceNames& names, const Held& held) {
  MatchRules r;
  for (const auto& f : names.floating_total) {
    auto used = held.floating.find(f.first);
    r.floating_free[f.first] = f.second - (used != held.floating.end() ? used->second : 0);
  }
  r.reservations = model().reservations;
  r.reservation_can_be_exceeded = vd::reservationCanBeExceeded();
  return r;
}

// The START_CLASS rule of class `cls`; false when it has none.
bool startClassRule(const VdCluster& cluster, const std::string& cls, std::vector<std::pair<std::string, int>>* out) {
  const VdStartClass* found = cluster.getStartclass(string(cls.c_str()));
  if (found == nullptr) return false;
  VdStartClass rule = *found;  // the vectors read through non-const calls
  for (int i = 0; i < rule.classes.size() && i < rule.limits.size(); ++i)
    out->push_back({rule.classes[i].c_str(), rule.limits[i]});
  return true;
}

// Whether queue daemon `schedd` takes starts: 0 yes, 1 no, 7 Down.
int scheddVerdict(const std::string& schedd, double at) {
  MachineRecord* owner = model().find(schedd);
  if (owner == nullptr) return 1;
  int state = model().scheddState(*owner, at);
  if (state == 7) return 7;
  return model().jobs.schedd(schedd).state == SyncState::kSynced && !owner->configured.schedd_fenced && state == 0 ? 0
                                                                                                                  : 1;
}

}  // namespace

bool apiScheduler() { return strcasecmp(param("SCHEDULER_TYPE").c_str(), "API") == 0; }

namespace {

bool backfillScheduler() {
  string type = param("SCHEDULER_TYPE");
  return type.empty() || strcasecmp(type.c_str(), "BACKFILL") == 0 || strcasecmp(type.c_str(), "VD_DEFAULT") == 0;
}

// Plans the waiting step `v` at the earliest end of a running step after
// which it fits, and keeps those machines for it in `matcher`. Running
// steps end at their dispatch time plus their hard wall-clock limit; with
// no such end in sight nothing is kept.
void planShadow(Matcher& matcher, const StepView& v, double at, double wall, const ResourceNames& names,
                const MatchRules& rules) {
  std::vector<double> ends;
  JobTable& jobs = model().jobs;
  for (const std::string& id : jobs.holding()) {
    StepEntry* e = jobs.find(id);
    if (e == nullptr || !e->has_dispatch) continue;
    long long hard = e->step->stepVars().wallClockLimit().hard();
    if (hard >= 0 && e->dispatch.time + static_cast<double>(hard) > wall) ends.push_back(e->dispatch.time + static_cast<double>(hard));
  }
  std::sort(ends.begin(), ends.end());
  ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
  // A bounded plan: the cycle must stay short.
  if (ends.size() > 64) ends.resize(64);
  for (double t : ends) {
    Held later = heldSlots(at, names, nullptr, t);
    MatchRules r = rules;
    for (auto& f : r.floating_free) {
      auto total = names.floating_total.find(f.first);
      auto used = later.floating.find(f.first);
      f.second = (total != names.floating_total.end() ? total->second : 0) -
                 (used != later.floating.end() ? used->second : 0);
    }
    Matcher then(machineViews(at, later, names), r);
    MatchResult p = then.place(v);
    if (!p.placed) continue;
    std::vector<std::string> list = p.placement.machineList();
    dprintfx(D_NEGOTIATE, "Step %s is planned to start at %.0f on %d machines; they are kept for it.\n", v.id.c_str(), t,
             static_cast<int>(list.size()));
    matcher.setShadow(std::set<std::string>(list.begin(), list.end()), t);
    return;
  }
}

int dispatchTimeFor(const StepEntry& e) {
  int t = static_cast<int>(::time(nullptr));
  return std::max(t, e.last_dispatch_time + 1);
}

// One cycle's work over the waiting steps: whether a step is a candidate
// now (gather), and what a candidate gets (consider), with what the cycle
// holds while it goes through them.
class CycleWork {
 public:
  struct Out {
    std::string schedd;
    OutboundTransAction* t;
  };

  CycleWork(double at, double wall, const ResourceNames& names, Held& held, std::map<std::string, int> verdicts)
      : at_(at),
        wall_(wall),
        names_(names),
        held_(held),
        owners_(std::move(verdicts)),
        offer_(clusterOffer(names)),
        matcher_(machineViews(at, held, names), matchRules(names, held)),
        backfill_(backfillScheduler()),
        cluster_(VdConfig::this_cluster.load()) {
    string threshold = param("SYSPRIO_THRESHOLD_TO_IGNORE_STEP");
    if (!threshold.empty()) {
      has_threshold_ = true;
      threshold_ = atoi(threshold.c_str());
    }
  }

  std::vector<Out> out;
  int started = 0;
  // The earliest end of a reject memory (process clock) and the earliest
  // start date (wall clock) among the steps gathered, after which a cycle
  // looks at every step again.
  double next_reject = kNever;
  double next_start = kNever;

  // Whether `e` is a candidate now. On the way its shown flags are set, a
  // step whose dependency can never be met gets its JobNotRun, and without
  // SYSPRIO (`plain`) it gets its system priority.
  bool gather(StepEntry* e, bool plain, Candidate* c) {
    JobStep* s = e->step;
    if (e->has_dispatch || e->refresh_pending || e->not_run_sent || e->started_without_machines) return false;
    // The reject memory, shown while a machine is in it.
    for (auto it = e->reject_until.begin(); it != e->reject_until.end();) {
      if (it->second <= at_) {
        it = e->reject_until.erase(it);
      } else {
        next_reject = std::min(next_reject, it->second);
        ++it;
      }
    }
    if (e->reject_until.empty()) e->cm_flags &= ~STEP_REJECTED;
    else e->cm_flags |= STEP_REJECTED;
    if ((s->flags() & (USER_HOLD | SYSTEM_HOLD | MOVE_JOB_HOLD)) != 0) return false;
    if (s->stepVars().startDate() > static_cast<long long>(wall_)) {
      next_start = std::min(next_start, static_cast<double>(s->stepVars().startDate()));
      return false;
    }
    e->cm_flags &= ~DEPENDENT_STEP;
    if (!s->dependency().empty() && !dependencyMet(*e)) return false;
    auto judged = owners_.find(e->schedd);
    if (judged == owners_.end()) judged = owners_.emplace(e->schedd, scheddVerdict(e->schedd, at_)).first;
    e->cm_flags &= ~SCHEDD_DOWN;
    if (judged->second != 0) {
      if (judged->second == 7) e->cm_flags |= SCHEDD_DOWN;
      return false;
    }
    // The figures the kept order is sorted by; with SYSPRIO the system
    // priority is given later, over all candidates.
    OrderKey k = JobTable::orderKeyOf(*e);
    if (plain) e->q_sysprio = k.q_sysprio;
    else k.q_sysprio = 0;
    *c = {e, k.favoured, k.q_sysprio, k.prio, k.qdate, k.job_number, k.step_number, ownerName(*e),
          view(s->stepVars().group()), view(s->stepVars().jobClass())};
    return true;
  }

  // Steps whose system priority is below the threshold wait.
  bool belowThreshold(const Candidate& c) {
    if (!has_threshold_ || c.q_sysprio >= threshold_) return false;
    c.e->schedule_result = "its system priority is below SYSPRIO_THRESHOLD_TO_IGNORE_STEP";
    return true;
  }

  // No step that needs machines can be placed any more in this cycle.
  bool machinesTakeNothing() const { return matcher_.takesNothing(); }

  Stanzas& stanzas() { return stanzas_; }

  // The candidate's turn: limits, the checks of what can never run, then
  // its machines, and its JobStart.
  void consider(Candidate& c) {
    StepEntry& e = *c.e;
    bool no_machines = (e.step->flags() & NO_ALLOCATE) != 0;
    e.cm_flags &= ~(CLASS_MAXJOBS | USER_MAXJOBS | GROUP_MAXJOBS);
    // A shape that failed in this cycle fails again whatever the limits
    // say: the cheapest test first.
    static const std::string kNoShape;
    const std::string& shape = no_machines ? kNoShape : shapeOf(e);
    if (const std::string* failed = shape.empty() ? nullptr : failed_shapes_.find(e)) {
      e.schedule_result = *failed;
      return;
    }
    int tasks = stepNeeds(*e.step, names_).tasks;
    std::string limit = limitReached(c, tasks, held_, stanzas_);
    if (!limit.empty()) {
      e.schedule_result = limit;
      dprintfx(D_FULLDEBUG, "Step %s waits: %s.\n", e.id.c_str(), limit.c_str());
      return;
    }
    std::string never;
    StepView v = stepView(e, at_, wall_, names_, &never, scans_);
    if (never.empty()) never = neverRuns(v, offer_);
    if (never.empty()) never = unknownReservation(v.reservation);
    if (!never.empty()) {
      e.not_run_sent = true;
      e.schedule_result = never;
      dprintfx(D_ALWAYS, "Step %s can never run: %s.\n", e.id.c_str(), never.c_str());
      out.push_back({e.schedd, makeJobNotRun(e.id, never)});
      return;
    }
    // A step that asks for a reservation ("MAKERES" while its reservation
    // is being decided) starts only once it is bound or unbound.
    if (!e.step->requestedReservationId().empty()) {
      e.schedule_result = std::string("it asks for the reservation ") + e.step->requestedReservationId().c_str() +
                          ", which it is not bound to";
      dprintfx(D_FULLDEBUG, "Step %s waits: %s.\n", e.id.c_str(), e.schedule_result.c_str());
      return;
    }
    MatchResult r;
    if (!no_machines) {
      giveStartClass(std::string(c.cls));
      r = matcher_.place(v);
      if (!r.placed) {
        e.schedule_result = r.reason;
        if (!shape.empty()) failed_shapes_.add(e, r.reason);
        dprintfx(D_FULLDEBUG, "Step %s waits: %s.\n", e.id.c_str(), r.reason.c_str());
        // Backfill: the first step that waits for machines held now is
        // planned on the machines that free up first; later steps keep
        // off them unless they end before it starts.
        if (backfill_ && !shadow_planned_ && r.for_capacity) {
          shadow_planned_ = true;
          planShadow(matcher_, v, at_, wall_, names_, matcher_.rules());
        }
        return;
      }
    }
    int time = dispatchTimeFor(e);
    int qd_time = e.step->dispatchTime();
    std::string fault = no_machines ? "" : attachDispatch(*e.step, r.placement, time);
    e.forgetDerived();  // the copy is written to and cleared again
    if (!fault.empty()) {
      dprintfx(D_ALWAYS, "Step %s: the dispatch is refused: %s; nothing is sent.\n", e.id.c_str(), fault.c_str());
      return;
    }
    if (no_machines) e.step->setDispatchTime(time);
    datum unused{nullptr, 0};
    VdBufferStream body(&unused);
    bool written = writeJobStart(body, *e.step);
    // The table's copy keeps the queue daemon's word on the step; the
    // dispatch is this daemon's own record.
    clearDispatch(*e.step);
    e.step->setDispatchTime(qd_time);
    if (!written) {
      dprintfx(D_ALWAYS, "Step %s: the JobStart cannot be written.\n", e.id.c_str());
      return;
    }
    Dispatch d;
    d.time = time;
    if (!no_machines)
      for (const NodePlacement& n : r.placement.nodes)
        for (const auto& m : n.machines) d.machines.push_back(m);
    model().jobs.setDispatch(e, d);
    e.schedule_result.clear();
    ++started;
    for (RunningCount* rc : {&held_.by_user[std::string(c.user)], &held_.by_group[std::string(c.group)],
                             &held_.by_class[std::string(c.cls)]}) {
      rc->steps += 1;
      rc->tasks += tasks;
    }
    dprintfx(D_NEGOTIATE, "Step %s is started on %s (dispatch %d).\n", e.id.c_str(),
             d.machines.empty() ? "no machine" : d.machines[0].first.c_str(), time);
    out.push_back({e.schedd, makeJobStart(e.schedd, e.id, body.bytes(), time, no_machines)});
    vd::roadMark("cm-jobstart", e.id.c_str());
  }

 private:
  // A step with a dependency: whether it is met. One that waits is shown
  // so; one that can never be met gets its JobNotRun.
  bool dependencyMet(StepEntry& e) {
    JobStep* s = e.step;
    Job* owner_job = e.job;
    JobTable& jobs = model().jobs;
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
    if (d == Dependency::kMet) return true;
    if (d == Dependency::kWaiting) {
      e.cm_flags |= DEPENDENT_STEP;
      e.schedule_result = "its dependency is not met yet";
      return false;
    }
    std::string why = d == Dependency::kBad
                          ? "the dependency \"" + std::string(s->dependency().c_str()) + "\" does not parse"
                          : "its dependency can never be met";
    e.not_run_sent = true;
    e.schedule_result = why;
    dprintfx(D_ALWAYS, "Step %s can never run: %s.\n", e.id.c_str(), why.c_str());
    out.push_back({e.schedd, makeJobNotRun(e.id, why)});
    return false;
  }

  // The matcher learns a class's START_CLASS rule before the first step
  // of the class is placed.
  void giveStartClass(const std::string& cls) {
    if (cluster_ == nullptr || !cluster_->hasStartclasses() || !start_classes_.insert(cls).second) return;
    std::vector<std::pair<std::string, int>> limits;
    if (startClassRule(*cluster_, cls, &limits)) matcher_.setStartClass(cls, std::move(limits));
  }

  double at_;
  double wall_;
  const ResourceNames& names_;
  Held& held_;
  std::map<std::string, int> owners_;
  Offer offer_;
  Matcher matcher_;
  bool backfill_;
  VdCluster* cluster_;
  bool has_threshold_ = false;
  int threshold_ = 0;
  bool shadow_planned_ = false;
  Stanzas stanzas_;
  ScanCache scans_;
  FailedShapes failed_shapes_;
  std::set<std::string> start_classes_;
};

// Every waiting step in id order is gathered, the candidates get their
// system priorities and are sorted, then each has its turn.
int fullWalk(CycleWork& w, const Sysprio& sysprio, const Held& held) {
  JobTable& jobs = model().jobs;
  std::vector<Candidate> cands;
  QueuedCounts queued_by_user, queued_by_group;
  for (const auto& waiting : jobs.idle()) {
    StepEntry* e = waiting.second;
    if (sysprio.expr) {
      countQueued(queued_by_user, ownerName(*e));
      countQueued(queued_by_group, view(e->step->stepVars().group()));
    }
    Candidate c;
    if (!w.gather(e, !sysprio.expr, &c)) continue;
    // The kept order follows what the candidate shows (a change made in
    // place elsewhere is caught up here).
    if (!sysprio.expr && !samePlace(c.key(), e->order_key)) jobs.reorder(*e);
    cands.push_back(c);
  }
  systemPriorities(cands, sysprio, held, queued_by_user, queued_by_group, w.stanzas());
  cands.erase(std::remove_if(cands.begin(), cands.end(), [&](const Candidate& c) { return w.belowThreshold(c); }),
              cands.end());
  // The order is sorted by reference, without moving the candidates'
  // strings.
  struct Rank {
    OrderKey key;
    Candidate* c;
  };
  std::vector<Rank> order;
  order.reserve(cands.size());
  for (Candidate& c : cands)
    order.push_back({c.key(), &c});
  std::sort(order.begin(), order.end(), [](const Rank& a, const Rank& b) { return OrderBefore()(a.key, b.key); });
  for (const Rank& next : order) w.consider(*next.c);
  return static_cast<int>(cands.size());
}

// The kept order is walked from its head until no machine takes a step;
// then only the steps that need no machines and those that came or
// changed since the last cycle have their turn. Without SYSPRIO only.
int keptWalk(CycleWork& w, size_t* waiting) {
  JobTable& jobs = model().jobs;
  std::vector<StepEntry*> changed = jobs.takeChanged();
  const WaitingOrder& order = jobs.order();
  *waiting = order.size();
  int looked = 0;
  auto visit = [&](StepEntry* e) {
    ++looked;
    Candidate c;
    if (w.gather(e, true, &c) && !w.belowThreshold(c)) w.consider(c);
  };
  auto it = order.begin();
  while (it != order.end() && !w.machinesTakeNothing()) {
    StepEntry* e = (it++)->e;  // the next place stays valid whatever the turn does
    visit(e);
  }
  if (it == order.end()) return looked;
  const OrderKey stop = *it;
  OrderBefore before;
  std::vector<StepEntry*> rest;
  for (StepEntry* e : changed)
    if (e->ordered && !before(e->order_key, stop)) rest.push_back(e);
  for (auto n = jobs.noAllocate().lower_bound(stop); n != jobs.noAllocate().end(); ++n) rest.push_back(n->e);
  std::sort(rest.begin(), rest.end(), [&](StepEntry* a, StepEntry* b) { return before(a->order_key, b->order_key); });
  rest.erase(std::unique(rest.begin(), rest.end()), rest.end());
  for (StepEntry* e : rest) visit(e);
  return looked;
}

}  // namespace

void Scheduler::runCycle(CycleWalk walk) {
  std::vector<CycleWork::Out> out;
  std::set<std::string> unknown_owners;
  bool full_wanted;
  {
    std::lock_guard<std::mutex> g(lock_);
    full_wanted = full_wanted_;
    full_wanted_ = false;
  }
  {
    vd::ConfigLockGuard config(vd::frameworkConfigLock(), vd::LockMode::kRead, "void cm::Scheduler::runCycle()");
    std::unique_lock<std::shared_mutex> g(model().lock);
    double at = now();
    JobTable& jobs = model().jobs;
    double wall = static_cast<double>(::time(nullptr));
    ResourceNames names = resourceNames();
    Held held = heldSlots(at, names, &unknown_owners);
    const Sysprio sysprio = scanSysprio();
    if (sysprio.bad) dprintfx(D_ALWAYS, "SYSPRIO \"%s\" does not scan; 0 - QDate is used.\n", sysprio.text.c_str());
    std::map<std::string, int> verdicts;
    for (const auto& s : jobs.jobsBySchedd()) verdicts[s.first] = scheddVerdict(s.first, at);
    double interval = negotiatorInterval();
    // A cycle looks at every waiting step unless all that changed since
    // the last one are steps (they are in the table's changed list) and
    // freed machines.
    const char* full = nullptr;
    if (walk == CycleWalk::kFull) full = "it is asked for";
    else if (sysprio.expr) full = "SYSPRIO may read what changes in every cycle";
    else if (full_wanted || jobs.fullVisitWanted()) full = "more than the steps and their machines changed";
    else if (interval > 0 && at - last_full_ >= interval) full = "NEGOTIATOR_INTERVAL passed since the last";
    else if (at >= next_reject_) full = "a reject memory ended";
    else if (wall >= next_start_) full = "a start date came";
    else if (verdicts != verdicts_) full = "a queue daemon's state changed";
    verdicts_ = verdicts;
    CycleWork w(at, wall, names, held, std::move(verdicts));
    if (full != nullptr) {
      int cands = fullWalk(w, sysprio, held);
      jobs.takeChanged();
      jobs.setFullVisitWanted(false);
      last_full_ = at;
      next_reject_ = w.next_reject;
      next_start_ = w.next_start;
      last_figures_ = {true, cands, static_cast<int>(jobs.idle().size())};
      dprintfx(D_NEGOTIATE, "Negotiator cycle: %d candidates, %d started (every waiting step: %s).\n", cands,
               w.started, full);
    } else {
      size_t waiting = 0;
      int looked = keptWalk(w, &waiting);
      next_reject_ = std::min(next_reject_, w.next_reject);
      next_start_ = std::min(next_start_, w.next_start);
      last_figures_ = {false, looked, static_cast<int>(waiting)};
      dprintfx(D_NEGOTIATE, "Negotiator cycle: %d of %d waiting steps looked at, %d started.\n", looked,
               static_cast<int>(waiting), w.started);
    }
    out.swap(w.out);
    for (const std::string& owner : unknown_owners) {
      if (!owner.empty() && model().find(owner) != nullptr) {
        requestSync(owner, "a machine runs a step the table does not hold");
      } else {
        for (MachineRecord& m : model().machines())
          if (m.configured.schedd_host) requestSync(m.name, "a machine runs a step of no known queue daemon");
      }
    }
  }
  for (CycleWork::Out& o : out) send(o.schedd, o.t);
}

}  // namespace cm
