#include "startd/step_manager.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "startd/element_bytes.h"
#include "startd/leftovers.h"
#include "startd/outbound.h"
#include "startd/starter_process.h"
#include "startd/step_entry.h"
#include "startd/step_usage.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/step_limits.h"
#include "vdapi/model/step_vars.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/road_mark.h"
#include "vdapi/queue/machine_queue_set.h"
#include "vdapi/model/ckpt_update_data.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine.h"
#include "vdapi/model/node.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_list.h"
#include "vdapi/model/task.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/resolver.h"
#include "vdapi/proc/starter_paths.h"
#include "vdapi/queue/machine_queue.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/config/program_names.h"
#include "vdapi/framework/shared_folder_entries.h"
#include "vdapi/sync/blocking_region.h"

namespace startd {

namespace {

// The existing control group of `stepId`, "" when there is none.
std::string group_of(const ManagerSettings& settings, const std::string& stepId) {
  if (!settings.cgroups.inUse()) return "";
  std::string group = settings.cgroups.root() + "/step-" + stepId;
  struct stat st;
  return stat(group.c_str(), &st) == 0 ? group : "";
}

// The step's ConsumableMemory here (megabytes in the job) in bytes; 0 none.
long long memoryBytes(const StepRow& row) {
  CountMap counts = parseCounts(row.consumables);
  auto it = counts.find("consumablememory");
  return it == counts.end() || it->second <= 0 ? 0 : it->second * 1024 * 1024;
}

// The reports to a queue daemon take the step's lane (stepLane): the
// queue daemon commits each report before it answers, and on separate
// connections the reports of this machine's steps are committed together.
std::string reportService(const std::string& stepId) { return "startd_reports." + std::to_string(stepLane(stepId)); }

// The route word under which a Job goes to a starter (88 and 128).
constexpr int kJobToStarterWord = 0x45000058;

int now() { return static_cast<int>(time(nullptr)); }

// An accepted step whose starter was never started: nothing of it ran.
bool neverStarted(const StepRow& row) { return row.starterPid <= 0 && row.state == RowState::kSpawnPending; }

// This machine's Status in `step`'s machine list. The list holds canonical
// names, and the local name may be an alias, so names are compared as the
// resolver does, never as text.
Status* statusOfMachine(Step& step, const std::string& hostname) {
  StepMachineList::Link* c = nullptr;
  while (auto* a = step.machineList().list().next(c)) {
    if (a->object && vd::nameCompare(a->object->name().c_str(), hostname.c_str()) == 0) return a->attribute;
  }
  return nullptr;
}

}  // namespace

// 63 to the purge tool: the step id, the dispatch time and the
// terminated Status, on the "API" queue (the tool is an administrator,
// not a daemon); its int answer is read and not used. Three retries.
class PurgeStatusTransaction : public OutboundTransAction {
 public:
  PurgeStatusTransaction(const std::string& stepId, int dispatchTime, std::vector<char> status)
      : OutboundTransAction(vd::kCmdJobStatus, SOCK_TYPE_STREAM), id_(stepId), time_(dispatchTime),
        status_bytes_(std::move(status)) {
    high_kind_ = 4;
    low_kind_ = 1;
  }
  void do_command() override {
    stream_->encode();
    string id(id_.c_str());
    int time = time_;
    datum body = {status_bytes_.data(), static_cast<int>(status_bytes_.size())};
    int answer = 0;
    if (!stream_->route(id) || !xdr_int(stream_->xdrs(), &time) || !stream_->route(&body) ||
        !stream_->endofrecord(1) || !vd::receiveAck(*stream_, answer))
      status_ = 0;
  }
  int reInit(int) override { return retry_.again() ? 1 : 0; }

 private:
  std::string id_;
  int time_;
  std::vector<char> status_bytes_;
  vd::RetryLimit retry_{3};
};

struct StepManager::After {
  struct Report {
    std::string host;
    ReportTransaction* t;
  };
  struct Order {
    MachineQueue* queue;  // referenced for the call
    OutboundTransAction* t;
  };
  std::vector<Report> reports;
  std::vector<Order> orders;
  std::vector<std::pair<pid_t, int>> signals;
  std::vector<MachineQueue*> releases;
  struct Purge {
    std::string host;
    int port;
    OutboundTransAction* t;
  };
  std::vector<Purge> purges;
  std::vector<std::pair<std::string, OutboundTransAction*>> fetches;  // host, 115
  // The files of ended steps without a starter, removed once the lock
  // is released (removalDone follows each).
  std::vector<Removal> removals;
  int fetchPort = 0;
  int port = 0;
};

StepManager::StepManager() = default;

StepManager::~StepManager() {
  std::lock_guard<Mutex> g(mu_);
  for (auto& [id, e] : entries_) {
    if (e->queue) e->queue->rel_ref();
    e->queue = nullptr;
  }
}

std::string StepManager::open(const ManagerSettings& settings) {
  {
    std::lock_guard<Mutex> g(mu_);
    settings_ = settings;
  }
  std::string e = store_.open(settings.dirs.spool + "/startd_state.db");
  if (!e.empty()) return e;
  std::string err;
  std::vector<StepRow> rows = store_.loadRows(&err);
  if (!err.empty()) return err;
  std::vector<OutboxEntry> outbox = store_.loadOutbox(&err);
  if (!err.empty()) return err;
  After after;
  {
    std::lock_guard<Mutex> g(mu_);
    after.port = settings_.scheddStatusPort;
    for (StepRow& r : rows) {
      auto entry = std::make_unique<Entry>();
      entry->status = decodeStatus(r.status, kJobStatusWord);
      if (!entry->status) {
        entry->status = new Status();
        entry->status->state(r.statusState);
      }
      entry->row = std::move(r);
      std::string id = entry->row.stepId;
      entries_[id] = std::move(entry);
    }
    for (OutboxEntry& o : outbox) {
      outbox_.insert(o.seq);
      after.reports.push_back({o.scheddHost, new ReportTransaction(*this, o)});
    }
    adoptStartersLocked(after);
    sweepSettledLocked(true, after);
    spawnIdleLocked();
  }
  finish(after);
  return "";
}

void StepManager::adoptStartersLocked(After& after) {
  std::vector<std::string> gone;
  for (auto& [id, e] : entries_) {
    if (e->row.ended()) continue;
    std::string group = group_of(settings_, id);
    if (sameLiveProcess(e->row.starterPid, e->row.starterStart)) {
      auto* p = new StarterProcess(*this, id);
      p->setCgroup(group);
      // Its end, when it comes, waits for mu_: the entry holds it first.
      if (p->adopt(e->row.starterPid, e->row.starterStart)) {
        e->starter = p;
        dprintfx(D_ALWAYS, "%s: starter %d of an earlier run is adopted.\n", id.c_str(), e->row.starterPid);
        continue;
      }
      delete p;
    }
    gone.push_back(id);
  }
  for (const std::string& id : gone) {
    Entry& e = *find(id);
    // What is left of the old run goes before anything else.
    if (!group_of(settings_, id).empty()) {
      StepCgroups::killAndRemove(group_of(settings_, id));
    } else if (e.row.starterPid > 0) {
      killLeftovers(e.row.starterPid, e.row.starterStart);
    }
    if (neverStarted(e.row)) {
      dprintfx(D_ALWAYS, "%s: the machine daemon stopped before its starter was started.\n", id.c_str());
    } else {
      dprintfx(D_ALWAYS, "%s: its starter %d ended while the machine daemon was down.\n", id.c_str(),
               e.row.starterPid);
    }
    if (!takeFinalStatusLocked(e, after)) {
      if (!(e.row.flags & kFlagRecoveryUsed) && !(e.row.flags & kFlagRemoveFiles)) {
        // The Job is not kept here: its queue daemon gives it again, for
        // the one recovery starter, or for the first starter of a step
        // accepted just before the daemon stopped.
        after.fetchPort = settings_.scheddStreamPort;
        after.fetches.push_back({e.row.scheddHost, new JobFetchTransaction(*this, id)});
        continue;
      }
      endWithLocked(e, e.row.statusState == Status::PENDING ? Status::REJECTED : Status::VACATING, "", after);
    }
    queueAcctLocked(e, after);
    if (e.row.flags & kFlagRemoveFiles) {
      removeStepFiles(settings_.dirs, id, e.row.starterStepId, e.row.uid, e.row.gid);
      dropRowLocked(id, after);
    }
  }
}

void StepManager::close() { store_.close(); }

void StepManager::sweepSettled() {
  After after;
  {
    std::lock_guard<Mutex> g(mu_);
    after.port = settings_.scheddStatusPort;
    sweepSettledLocked(false, after);
  }
  finish(after);
}

void StepManager::setDrained(bool d) {
  std::lock_guard<Mutex> g(mu_);
  settings_.drained = d;
}

void StepManager::updateOffer(const MachineOffer& offer) {
  std::lock_guard<Mutex> g(mu_);
  settings_.offer = offer;
}

MachineOffer StepManager::offer() {
  std::lock_guard<Mutex> g(mu_);
  return settings_.offer;
}

void StepManager::setAdmissionCheck(std::function<std::string(JobStep&)> check) {
  std::lock_guard<Mutex> g(mu_);
  admission_ = std::move(check);
}

std::vector<LiveStep> StepManager::liveSteps() {
  std::vector<LiveStep> out;
  std::lock_guard<Mutex> g(mu_);
  for (auto& [id, e] : entries_) {
    if (e->row.ended()) continue;
    LiveStep l;
    l.id = id;
    l.jobClass = e->row.jobClass;
    l.consumables = e->row.consumables;
    l.starterPid = e->starter ? e->starter->pid() : -1;
    l.state = e->row.state;
    l.statusState = e->row.statusState;
    l.machineZero = e->row.machineZero;
    if (e->starter) l.cgroup = e->starter->cgroup();
    l.inCgroup = !l.cgroup.empty();
    out.push_back(l);
  }
  return out;
}

bool StepManager::signalStarter(const std::string& stepId, int sig) {
  pid_t pid = -1;
  {
    std::lock_guard<Mutex> g(mu_);
    Entry* e = find(stepId);
    if (!e || !e->starter || e->row.ended()) return false;
    pid = e->starter->pid();
  }
  if (::kill(pid, sig) != 0) {
    dprintfx(D_ALWAYS, "signal %d to starter %d: %s\n", sig, pid, strerror(errno));
    return false;
  }
  dprintfx(D_STARTD, "%s: signal %d to starter %d.\n", stepId.c_str(), sig, pid);
  return true;
}

void StepManager::accountAll() {
  After after;
  {
    std::lock_guard<Mutex> g(mu_);
    after.port = settings_.scheddStatusPort;
    for (auto& [id, e] : entries_) {
      if (e->row.state == RowState::kRunning && !e->row.ended() && e->status) queueAcctLocked(*e, after);
    }
  }
  finish(after);
}

namespace {

// The dispatch usage of `s`, made when it has none.
DispatchUsage& usageOf(Status* s) {
  if (s->dispatchUsage() == nullptr) {
    DispatchUsage* u = new DispatchUsage();
    u->get_ref("usageOf");
    s->dispatchUsage(u);
    u->rel_ref("usageOf");
  }
  return *s->dispatchUsage();
}

// The capture events `from` holds that `to` lacks go into `to`, in their
// order: a starter's report knows nothing of the events this daemon
// recorded, and every status of the dispatch must carry them.
void carryEvents(Status* from, Status* to) {
  DispatchUsage* had = from ? from->dispatchUsage() : nullptr;
  if (had == nullptr || had->events().count() == 0) return;
  ContextList<EventUsage>& into = usageOf(to).events();
  UiLink<EventUsage>* c = nullptr;
  while (EventUsage* ev = had->events().list().next(c)) {
    bool there = false;
    UiLink<EventUsage>* d = nullptr;
    while (EventUsage* mine = into.list().next(d)) there = there || mine->number() == ev->number();
    if (there) continue;
    EventUsage* copy = new EventUsage();
    copy->assign(*ev);
    into.append(copy);
  }
}

rusage64 cpuUsage(const CpuTimes& t) {
  rusage64 u{};
  u.ru_utime.tv_sec = static_cast<int>(t.userUsec / 1000000);
  u.ru_utime.tv_usec = static_cast<int>(t.userUsec % 1000000);
  u.ru_stime.tv_sec = static_cast<int>(t.systemUsec / 1000000);
  u.ru_stime.tv_usec = static_cast<int>(t.systemUsec % 1000000);
  return u;
}

}  // namespace

int StepManager::captureEvent(const std::string& name) {
  struct Running {
    std::string id;
    std::string group;
    pid_t starter;
    CpuTimes step, starterCpu;
  };
  std::vector<Running> running;
  {
    std::lock_guard<Mutex> g(mu_);
    for (auto& [id, e] : entries_) {
      if (e->row.state == RowState::kRunning && !e->row.ended() && e->status && e->starter) {
        running.push_back({id, e->starter->cgroup(), e->starter->pid(), {}, {}});
      }
    }
  }
  // The readings walk /proc: not under the table's lock.
  int when = now();
  for (Running& r : running) captureCpu(r.group, r.starter, &r.step, &r.starterCpu);
  After after;
  int recorded = 0;
  {
    std::lock_guard<Mutex> g(mu_);
    after.port = settings_.scheddStatusPort;
    for (Running& r : running) {
      Entry* e = find(r.id);
      if (!e || e->row.ended() || !e->status) continue;
      DispatchUsage& usage = usageOf(e->status);
      EventUsage* ev = new EventUsage();
      ev->setNumber(usage.events().count() + 1);
      ev->name() = string(name.c_str());
      ev->setTime(when);
      ev->stepUsage().usage() = cpuUsage(r.step);
      ev->starterUsage().usage() = cpuUsage(r.starterCpu);
      usage.events().append(ev);
      // Kept in the row, so a restarted daemon still sends it.
      e->row.status = encodeElement(e->status, kJobStatusWord);
      storeRowLocked(*e, false);
      queueAcctLocked(*e, after);
      ++recorded;
    }
  }
  finish(after);
  return recorded;
}

StepManager::Entry* StepManager::find(const std::string& stepId) {
  auto it = entries_.find(stepId);
  return it == entries_.end() ? nullptr : it->second.get();
}

MachineLoad StepManager::loadLocked() {
  MachineLoad load;
  // Idle prestarted starters run no step: they are there to be taken.
  for (auto& [id, e] : entries_) {
    if (e->row.ended()) continue;
    ++load.starters;
    ++load.classUsed[lowerName(e->row.jobClass)];
    for (auto& [name, n] : parseCounts(e->row.consumables)) load.resourcesUsed[name] += n;
  }
  return load;
}

void StepManager::storeRowLocked(Entry& e, bool durable) {
  std::string err = store_.putRow(e.row, durable);
  if (!err.empty()) dprintfx(D_ALWAYS, "%s: the step store: %s\n", e.row.stepId.c_str(), err.c_str());
}

int StepManager::jobStart(Job* job, std::string* why) {
  struct Free {
    Job* j;
    ~Free() {
      if (j) vd::freeElement(j);
    }
  } hold{job};
  StepList& steps = job->stepList();
  if (steps.count() != 1) {
    *why = "the job holds " + std::to_string(steps.count()) + " steps, not one";
    return 0;
  }
  UiLink<JobStep>* cursor = nullptr;
  JobStep* step = steps.first(cursor);
  std::string id = step->id().c_str();
  size_t dot1 = id.find('.');
  if (dot1 == std::string::npos || dot1 == 0 || id.find('.', dot1 + 1) == std::string::npos || id.back() == '.' ||
      id.find('/') != std::string::npos) {
    *why = "\"" + id + "\" is not a step id";
    return 0;
  }

  After after;
  int answer = 0;
  {
    std::lock_guard<Mutex> g(mu_);
    after.port = settings_.scheddStatusPort;
    answer = admitLocked(job, step, id, why, after);
  }
  // 2: a repeat of a dispatch this daemon has; the job is not kept.
  if (answer == 1) hold.j = nullptr;
  if (answer == 2) answer = 1;
  finish(after);
  return answer;
}

int StepManager::admitLocked(Job* job, JobStep* step, const std::string& id, std::string* why, After& after) {
  if (Entry* old = find(id)) {
    // Dispatch times are unique per dispatch: the same one is the queue
    // daemon's repeat after a lost answer, even when the step already
    // ended here, and must never run the step again.
    if (old->row.dispatchTime == step->dispatchTime()) return 2;
    if (!old->row.ended()) {
      *why = "another dispatch of the step is active here";
      return -1;
    }
  }
  if (removing_.count(id)) {
    // Its earlier run's files are being removed outside the lock, and the
    // removal would take the new run's folder with them.
    *why = "the files of the step's earlier run are being removed";
    return 0;
  }
  if (Entry* old = find(id)) {
    // A step dispatched here again: the old run's files go first, so the
    // new starter never meets the old run directory.
    removeStepFiles(settings_.dirs, id, old->row.starterStepId, old->row.uid, old->row.gid);
    dropRowLocked(id, after);
  }
  if (settings_.drained || stopping_) {
    *why = settings_.drained ? "the machine is drained" : "the machine daemon is stopping";
    return 0;
  }
  if (admission_) {
    std::string refusal = admission_(*step);
    if (!refusal.empty()) {
      *why = refusal;
      return 0;
    }
  }
  Status* mine = statusOfMachine(*step, settings_.hostname);
  if (!mine) {
    *why = "the step has no Status for this machine";
    return 0;
  }
  // The consumables and task instances of this machine (the job start
  // carries this machine's instances only).
  int instances = 0;
  StepDemand demand;
  demand.jobClass = step->jobClass().c_str();
  UiLink<Node>* nc = nullptr;
  while (Node* node = step->nodes().list().next(nc)) {
    UiLink<Task>* tc = nullptr;
    while (Task* task = node->tasks().list().next(tc)) {
      int here = task->instances().count();
      instances += here;
      UiLink<VdResourceReq>* rc = nullptr;
      while (VdResourceReq* req = task->resourceReqs().list().next(rc)) {
        demand.consumables[lowerName(req->name().c_str())] +=
            static_cast<long long>(req->amount()) * (here > 0 ? here : 1);
      }
    }
  }
  if (const char* refusal = admissionRefusal(settings_.offer, loadLocked(), demand)) {
    *why = refusal;
    return 0;
  }
  if (access(settings_.starter.c_str(), X_OK) != 0) {
    *why = "the starter " + settings_.starter + " is not executable";
    return 0;
  }

  auto e = std::make_unique<Entry>();
  StepRow& r = e->row;
  r.stepId = id;
  r.scheddHost = job->holderHost().c_str();
  r.dispatchTime = step->dispatchTime();
  r.jobType = step->mode();
  r.machineZero = step->masterTask() != nullptr;
  r.jobClass = demand.jobClass;
  if (Credential* c = job->credential()) {
    r.uid = c->uid();
    r.gid = c->gid();
    r.owner = c->userName().c_str();
  }
  r.consumables = formatCounts(demand.consumables);
  VdLimit* watched[] = {&step->stepVars().jobCpuLimit(), &step->stepVars().wallClockLimit(),
                        &step->stepVars().ckptTimeLimit()};
  for (int i = 0; i < 3; ++i) {
    r.limits[2 * i] = watched[i]->soft();
    r.limits[2 * i + 1] = watched[i]->hard();
  }
  r.taskCount = instances > 0 ? instances : 1;
  r.starterStepId = vd::starterStepId(*job, *step).c_str();
  r.state = RowState::kSpawnPending;
  e->status = new Status();
  e->status->update(*mine);
  e->status->state(Status::PENDING);
  r.statusState = Status::PENDING;
  r.status = encodeElement(e->status, kJobStatusWord);
  e->job = job;
  Entry& kept = *e;
  entries_[id] = std::move(e);
  storeRowLocked(kept, false);
  return 1;
}

void StepManager::startAccepted(const std::string& stepId) {
  After after;
  {
    std::lock_guard<Mutex> g(mu_);
    after.port = settings_.scheddStatusPort;
    Entry* e = find(stepId);
    if (!e || e->starter || e->row.ended()) return;
    std::string why;
    if (handOverLocked(*e, after)) {
      // The prestarted starter has the step once it answers the 128.
    } else if (!startStarterLocked(*e, false, &why)) {
      endWithLocked(*e, Status::REJECTED,
                    "Vandl_starter on " + settings_.hostname + " could not be started: " + why + "\n", after);
    }
  }
  finish(after);
}

void StepManager::spawnIdleLocked() {
  while (!stopping_ && static_cast<int>(idle_.size()) < settings_.prestarted &&
         access(settings_.starter.c_str(), X_OK) == 0) {
    StarterProcess* p = new StarterProcess(*this, "");
    int pid = p->launch(starterArguments(settings_.starter, settings_.dirs.comm, "", false, settings_.coreDir),
                        starterEnvironment());
    if (pid < 0) {
      dprintfx(D_ALWAYS, "a prestarted starter could not be started: %s\n", strerror(errno));
      delete p;
      return;
    }
    long long start = processStartTime(pid);
    p->setStartTime(start > 0 ? start : 0);
    idle_.insert(p);
    dprintfx(D_STARTD, "prestarted starter %d started.\n", pid);
  }
}

void StepManager::prepareRunFolderLocked(Entry& e) {
  // Security: EXECUTE is open to every user and step ids are sequential:
  // whatever another user put at the step's run folder beforehand is moved
  // aside, and the folder is the owner's before the starter looks at it.
  // One that cannot be made (EXECUTE gone) is the starter's to report,
  // with its own message.
  std::string failed = vd::makeOwnedFolder(settings_.dirs.execute, e.row.stepId, e.row.uid, e.row.gid);
  if (!failed.empty()) {
    dprintfx(D_ALWAYS, "%s: the run folder cannot be made: %s\n", e.row.stepId.c_str(), failed.c_str());
  }
}

bool StepManager::handOverLocked(Entry& e, After& after) {
  StarterProcess* p = nullptr;
  for (StarterProcess* q : idle_) {
    if (ready_.count(q->pid())) p = q;
  }
  if (!p || !e.job) return false;
  prepareRunFolderLocked(e);
  idle_.erase(p);
  ready_.erase(p->pid());
  p->setStepId(e.row.stepId);
  std::string group = settings_.cgroups.create(e.row.stepId, memoryBytes(e.row));
  if (!group.empty() && StepCgroups::join(group, p->pid())) p->setCgroup(group);
  e.starter = p;
  e.row.starterPid = p->pid();
  e.row.starterStart = p->startTime();
  UiLink<JobStep>* c = nullptr;
  if (JobStep* step = e.job->stepList().first(c)) {
    step->setStartdTaskCount(e.row.taskCount);
    if (Status* s = statusOfMachine(*step, settings_.hostname)) {
      if (e.status) s->update(*e.status);
    }
  }
  storeRowLocked(e, false);
  sendToStarterLocked(e, new JobStepCmdTransaction(*this, e.row.stepId, encodeElement(e.job, 0x45000080)), after);
  dprintfx(D_STARTD, "%s: handed to prestarted starter %d.\n", e.row.stepId.c_str(), p->pid());
  vd::roadMark("startd-starter-started", e.row.stepId.c_str());
  spawnIdleLocked();
  return true;
}

void StepManager::handoverDone(const std::string& stepId) { starterHasJob(stepId); }

void StepManager::handoverFailed(const std::string& stepId) {
  After after;
  {
    std::lock_guard<Mutex> g(mu_);
    after.port = settings_.scheddStatusPort;
    Entry* e = find(stepId);
    if (!e || !e->starter) return;
    // The starter may have taken the step before its answer was lost:
    // it goes, with its leftovers, before the -s path runs, so that two
    // starters never run one step.
    e->row.flags |= kFlagHandoverFailed;
    e->row.state = RowState::kSpawnPending;
    storeRowLocked(*e, false);
    after.signals.push_back({e->starter->pid(), SIGKILL});
  }
  finish(after);
}

bool StepManager::startStarterLocked(Entry& e, bool recovery, std::string* why) {
  prepareRunFolderLocked(e);
  StarterProcess* p = new StarterProcess(*this, e.row.stepId);
  p->setCgroup(settings_.cgroups.create(e.row.stepId, memoryBytes(e.row)));
  std::vector<std::string> argv =
      starterArguments(settings_.starter, settings_.dirs.comm, e.row.stepId, recovery, settings_.coreDir);
  int pid = p->launch(argv, starterEnvironment());
  if (pid < 0) {
    *why = strerror(errno);
    delete p;
    return false;
  }
  e.starter = p;
  long long start = processStartTime(pid);
  p->setStartTime(start > 0 ? start : 0);
  e.row.starterPid = pid;
  e.row.starterStart = p->startTime();
  if (recovery) e.row.flags |= kFlagRecoveryUsed;
  dprintfx(D_STARTD, "%s: starter %d started%s.\n", e.row.stepId.c_str(), pid, recovery ? " to recover the step" : "");
  vd::roadMark("startd-starter-started", e.row.stepId.c_str());
  storeRowLocked(e, false);
  return true;
}

bool StepManager::isStepsQueueDaemon(const std::string& stepId, const vd::PeerIdentity& peer) {
  if (!peer.isClusterDaemon()) return false;
  std::lock_guard<Mutex> g(mu_);
  Entry* e = find(stepId);
  // An unknown step is answered as unknown to any daemon of the cluster.
  return !e || vd::nameCompare(peer.host.c_str(), e->row.scheddHost.c_str()) == 0;
}

bool StepManager::isStepsStarter(const std::string& stepId, const vd::PeerIdentity& peer) {
  std::lock_guard<Mutex> g(mu_);
  Entry* e = find(stepId);
  if (!e) return false;
  if (peer.method == vd::PeerMethod::kUnixStream) {
    if (peer.uid != 0 && peer.uid != SorvaneUid) return false;
    return e->starter && e->starter->pid() == peer.pid;
  }
  // A starter that fell back to TCP has no pid to show: a daemon of this
  // machine naming a step that has a starter here.
  return peer.isLocalDaemon() && e->starter != nullptr;
}

bool StepManager::isOurStarter(pid_t pid) {
  std::lock_guard<Mutex> g(mu_);
  for (StarterProcess* p : idle_) {
    if (p->pid() == pid) return true;
  }
  for (auto& [id, e] : entries_) {
    if (e->starter && e->starter->pid() == pid) return true;
  }
  return false;
}

void StepManager::queueReportLocked(Entry& e, int command, const std::vector<char>& body, After& after) {
  OutboxEntry o;
  o.stepId = e.row.stepId;
  o.scheddHost = e.row.scheddHost;
  o.command = command;
  o.dispatchTime = e.row.dispatchTime;
  o.body = body;
  std::string err = store_.addOutbox(o, false);
  if (!err.empty()) dprintfx(D_ALWAYS, "%s: the step store: %s\n", o.stepId.c_str(), err.c_str());
  outbox_.insert(o.seq);
  after.reports.push_back({o.scheddHost, new ReportTransaction(*this, o)});
}

void StepManager::queueAcctLocked(Entry& e, After& after) {
  queueReportLocked(e, vd::kCmdAcctUpdate, encodeElement(e.status, kAcctUpdateWord), after);
}

void StepManager::commitStatusLocked(Entry& e, Status* status, After& after) {
  carryEvents(e.status, status);
  int code = status->state();
  if ((code == Status::STARTING || code == Status::RUNNING) && e.row.firstRunning == 0) e.row.firstRunning = now();
  // The queue daemon takes the step's start time from the first status
  // that carries one; only this daemon knows when the step began here.
  if (e.row.firstRunning != 0) status->startTime(e.row.firstRunning);
  if (e.status) vd::freeElement(e.status);
  e.status = status;
  e.row.statusState = code;
  e.row.status = encodeElement(status, kJobStatusWord);
  if (status->isTerminated()) e.row.state = RowState::kEnded;
  // The row and its report are one commit, synced before the starter's
  // answer is written.
  OutboxEntry o;
  o.stepId = e.row.stepId;
  o.scheddHost = e.row.scheddHost;
  o.command = vd::kCmdJobStatus;
  o.dispatchTime = e.row.dispatchTime;
  o.body = e.row.status;
  std::string err = store_.putRowAndOutbox(e.row, o, e.row.ended());
  if (!err.empty()) dprintfx(D_ALWAYS, "%s: the step store: %s\n", o.stepId.c_str(), err.c_str());
  outbox_.insert(o.seq);
  after.reports.push_back({o.scheddHost, new ReportTransaction(*this, o)});
  if (status->isTerminated()) purgeReportsLocked(e, after);
  if (code == Status::READY && (e.row.flags & kFlagExecPending)) {
    e.row.flags &= ~kFlagExecPending;
    relayLocked(e, vd::kCmdInitiateExecutable, after);
    storeRowLocked(e, false);
  }
}

void StepManager::endWithLocked(Entry& e, int code, const std::string& message, After& after) {
  Status* s = new Status();
  if (e.status) s->update(*e.status);
  s->state(code);
  if (!message.empty()) s->setMessage(string(message.c_str()), Status::MSG_ERROR);
  commitStatusLocked(e, s, after);
}

void StepManager::dropRowLocked(const std::string& stepId, After& after) {
  Entry* e = find(stepId);
  if (!e) return;
  if (e->queue) after.releases.push_back(e->queue);
  e->queue = nullptr;
  std::string err = store_.deleteRow(stepId);
  if (!err.empty()) dprintfx(D_ALWAYS, "%s: the step store: %s\n", stepId.c_str(), err.c_str());
  entries_.erase(stepId);
}

void StepManager::relayLocked(Entry& e, int command, After& after) {
  sendToStarterLocked(e, new StarterOrderTransaction(command), after);
}

void StepManager::sendToStarterLocked(Entry& e, OutboundTransAction* t, After& after) {
  if (!e.starter) {
    delete t;
    return;
  }
  // Security: only the socket of our own child, at the path its pid names;
  // the queue's hello makes the far end prove a daemon identity.
  if (!e.queue) {
    std::string path = settings_.dirs.comm + "/." + std::to_string(e.starter->pid()) + "_startd_sun";
    e.queue = new MachineQueue(path.c_str(), SOCK_TYPE_STREAM);
  }
  e.queue->get_ref();
  after.orders.push_back({e.queue, t});
}

void StepManager::finish(After& after) {
  // Commit, then publish: a terminal status was committed under the lock
  // but is synced only here, outside it, so that the other steps go on
  // meanwhile. Nothing that may carry it leaves before the sync: no answer
  // (the caller answers after this), no report, no order.
  if (store_.syncPending()) {
    std::string err = store_.syncDurable();
    if (!err.empty()) dprintfx(D_ALWAYS, "the step store: %s\n", err.c_str());
  }
  for (auto& [pid, sig] : after.signals) {
    if (::kill(pid, sig) != 0) dprintfx(D_ALWAYS, "signal %d to starter %d: %s\n", sig, pid, strerror(errno));
  }
  for (auto& o : after.orders) {
    if (!o.queue->enQueue(o.t, Machine::find_machine(OfficialHostname.c_str()))) delete o.t;
    o.queue->rel_ref();
  }
  for (auto& r : after.reports) {
    VdMachine* m = dynamic_cast<VdMachine*>(Machine::get_machine(r.host.c_str()));
    std::string service = reportService(r.t->entry().stepId);
    if (!m || !m->queueTransaction(service.c_str(), after.port, r.t, SOCK_TYPE_STREAM, 0)) {
      dprintfx(D_ALWAYS, "%s: cannot queue %s to %s; it stays in the outbox.\n", r.t->entry().stepId.c_str(),
               transaction_name(r.t->command()), r.host.c_str());
      delete r.t;
    }
  }
  for (auto& [host, t] : after.fetches) {
    VdMachine* m = dynamic_cast<VdMachine*>(Machine::get_machine(host.c_str()));
    if (!m || !m->queueTransaction("startd_fetch", after.fetchPort, t, SOCK_TYPE_STREAM, 0)) {
      dprintfx(D_ALWAYS, "SendJobObject cannot be queued to %s.\n", host.c_str());
      static_cast<JobFetchTransaction*>(t)->giveUp();
      delete t;
    }
  }
  for (auto& p : after.purges) {
    VdMachine* m = dynamic_cast<VdMachine*>(Machine::get_machine(p.host.c_str()));
    if (!m || !m->queueTransaction("API", p.port, p.t, SOCK_TYPE_STREAM, 0)) {
      dprintfx(D_ALWAYS, "The terminated status cannot be queued to the purge tool at %s:%d.\n", p.host.c_str(),
               p.port);
      delete p.t;
    }
  }
  for (MachineQueue* q : after.releases) q->rel_ref();
  std::vector<Removal> removals = std::move(after.removals);
  after = After();
  for (const Removal& r : removals) {
    removeStepFiles(r.dirs, r.stepId, r.starterStepId, r.uid, r.gid);
    removalDone(r);
  }
}

void StepManager::removeLaterLocked(Entry& e, bool dropRowAfter, After& after) {
  removing_.insert(e.row.stepId);
  after.removals.push_back(
      {settings_.dirs, e.row.stepId, e.row.starterStepId, e.row.uid, e.row.gid, e.row.dispatchTime, dropRowAfter});
}

void StepManager::removalDone(const Removal& r) {
  After after;
  {
    std::lock_guard<Mutex> g(mu_);
    after.port = settings_.scheddStatusPort;
    auto one = removing_.find(r.stepId);
    if (one != removing_.end()) removing_.erase(one);
    Entry* e = find(r.stepId);
    // Only the row whose files went, and only while no starter runs it.
    if (!r.dropRowAfter || !e || e->starter || e->row.dispatchTime != r.dispatchTime) return;
    dropRowLocked(r.stepId, after);
  }
  finish(after);
}

// Orders of the queue daemon.

int StepManager::remove(const std::string& stepId) { return cancelOrder(stepId, SIGINT, Status::REMOVED); }

int StepManager::vacate(const std::string& stepId) { return cancelOrder(stepId, SIGTERM, Status::VACATING); }

int StepManager::cancelOrder(const std::string& stepId, int sig, int code) {
  After after;
  {
    std::lock_guard<Mutex> g(mu_);
    after.port = settings_.scheddStatusPort;
    Entry* e = find(stepId);
    if (!e) return 0;
    if (e->row.ended()) {
      queueReportLocked(*e, vd::kCmdJobStatus, e->row.status, after);
    } else if (e->row.state == RowState::kSpawnPending) {
      // The starter has no job manager yet: SIGINT ends it at once, and
      // the step's end is this daemon's to report.
      if (e->starter) after.signals.push_back({e->starter->pid(), SIGINT});
      e->row.flags |= kFlagCancelled;
      endWithLocked(*e, code, "", after);
    } else if (e->starter) {
      after.signals.push_back({e->starter->pid(), sig});
    }
  }
  finish(after);
  return 1;
}

int StepManager::completeJob(const std::string& stepId) {
  After after;
  {
    std::lock_guard<Mutex> g(mu_);
    after.port = settings_.scheddStatusPort;
    Entry* e = find(stepId);
    if (!e) return 0;
    if (e->row.state == RowState::kSpawnPending) {
      if (e->starter) after.signals.push_back({e->starter->pid(), SIGINT});
      e->row.flags |= kFlagCancelled;
      endWithLocked(*e, Status::COMPLETE, "", after);
    } else if (!e->row.ended()) {
      relayLocked(*e, vd::kCmdCompleteJob, after);
    }
  }
  finish(after);
  return 1;
}

int StepManager::initiateExec(const std::string& stepId) {
  After after;
  {
    std::lock_guard<Mutex> g(mu_);
    after.port = settings_.scheddStatusPort;
    Entry* e = find(stepId);
    if (!e || e->row.ended()) return -1;
    if (e->row.state == RowState::kRunning && e->row.statusState == Status::READY) {
      relayLocked(*e, vd::kCmdInitiateExecutable, after);
    } else if (e->row.statusState < Status::READY) {
      // A parallel step's starter waits in state 2 for it: kept until then.
      e->row.flags |= kFlagExecPending;
      storeRowLocked(*e, false);
    }
  }
  finish(after);
  return 1;
}

int StepManager::verify(const std::string& stepId, int dispatchTime) {
  After after;
  {
    std::lock_guard<Mutex> g(mu_);
    after.port = settings_.scheddStatusPort;
    Entry* e = find(stepId);
    if (!e || (dispatchTime != 0 && dispatchTime != e->row.dispatchTime)) return 0;
    queueReportLocked(*e, vd::kCmdJobStatus, e->row.status, after);
  }
  finish(after);
  return 1;
}

void StepManager::preempt(const std::string& stepId, bool resume) {
  After after;
  {
    std::lock_guard<Mutex> g(mu_);
    after.port = settings_.scheddStatusPort;
    Entry* e = find(stepId);
    if (!e || e->row.ended()) return;
    int command = resume ? vd::kCmdJobResume : vd::kCmdJobPreempt;
    if (e->row.state == RowState::kSpawnPending) {
      e->row.flags &= ~(kFlagPreemptPending | kFlagResumePending);
      e->row.flags |= resume ? kFlagResumePending : kFlagPreemptPending;
      storeRowLocked(*e, false);
    } else {
      relayLocked(*e, command, after);
    }
  }
  finish(after);
}

void StepManager::removeFiles(const std::string& stepId) {
  After after;
  {
    std::lock_guard<Mutex> g(mu_);
    after.port = settings_.scheddStatusPort;
    Entry* e = find(stepId);
    if (!e) return;
    if (!e->starter) {
      // The files go at once (once the lock is released); the row stays
      // while a report of the step (its last 60, say) waits in the outbox,
      // and goes with its answer.
      removeLaterLocked(*e, false, after);
      if (outboxHoldsLocked(stepId)) {
        e->row.flags |= kFlagFilesRemoved;
        storeRowLocked(*e, false);
      } else {
        dropRowLocked(stepId, after);
      }
    } else {
      e->row.flags |= kFlagRemoveFiles;
      if (e->row.state == RowState::kSpawnPending) {
        // Cancelled before it has a job manager: the step's end is ours to
        // report, so its end starts no recovery starter for a step whose
        // files are already wanted gone.
        e->row.flags |= kFlagCancelled;
        after.signals.push_back({e->starter->pid(), SIGINT});
        endWithLocked(*e, Status::REMOVED, "", after);
      }
      storeRowLocked(*e, false);
    }
  }
  finish(after);
}

void StepManager::ckptOrder(CkptParms* order, const std::string& senderHost) {
  std::string stepId = order->stepId().c_str();
  After after;
  bool relayed = false;
  {
    std::lock_guard<Mutex> g(mu_);
    after.port = settings_.scheddStatusPort;
    Entry* e = find(stepId);
    if (e && e->row.state == RowState::kRunning && e->starter) {
      sendToStarterLocked(*e, new CkptOrderOutboundTransaction(order, 4, 5), after);
      relayed = true;
    }
  }
  if (!relayed) ckptStartFailed(stepId, senderHost);
  finish(after);
  order->rel_ref("ckpt order");
}

void StepManager::ckptStartFailed(const std::string& stepId, const std::string& host) {
  CkptUpdateData record;
  record.stepId() = string(stepId.c_str());
  record.setEvent(CkptUpdateData::kStartFailed);
  record.setStartTime(now());
  record.setReturnCode(-1);
  record.message() = "The checkpoint order did not reach the starter.";
  After after;
  {
    std::lock_guard<Mutex> g(mu_);
    after.port = settings_.scheddStatusPort;
    OutboxEntry o;
    o.stepId = stepId;
    Entry* e = find(stepId);
    o.scheddHost = e ? e->row.scheddHost : host;
    o.command = vd::kCmdCkptUpdate;
    o.dispatchTime = e ? e->row.dispatchTime : 0;
    o.body = encodeElement(&record, kCkptUpdateWord);
    store_.addOutbox(o, false);
    outbox_.insert(o.seq);
    after.reports.push_back({o.scheddHost, new ReportTransaction(*this, o)});
  }
  finish(after);
}

// The starters' requests.

void StepManager::availableStarter(pid_t pid) {
  std::lock_guard<Mutex> g(mu_);
  for (StarterProcess* p : idle_) {
    if (p->pid() == pid) ready_.insert(pid);
  }
  dprintfx(D_STARTD, "starter %d is available.\n", static_cast<int>(pid));
}

bool StepManager::jobForStarter(const std::string& stepId, std::vector<char>& bytes) {
  std::lock_guard<Mutex> g(mu_);
  Entry* e = find(stepId);
  if (!e || !e->job || e->row.ended()) return false;
  UiLink<JobStep>* c = nullptr;
  JobStep* step = e->job->stepList().first(c);
  if (!step) return false;
  step->setStartdTaskCount(e->row.taskCount);
  if (Status* s = statusOfMachine(*step, settings_.hostname)) {
    if (e->status) s->update(*e->status);
  }
  bytes = encodeElement(e->job, kJobToStarterWord);
  return !bytes.empty();
}

void StepManager::starterHasJob(const std::string& stepId) {
  After after;
  {
    std::lock_guard<Mutex> g(mu_);
    after.port = settings_.scheddStatusPort;
    Entry* e = find(stepId);
    if (!e) return;
    hasJobLocked(*e, after);
  }
  finish(after);
}

void StepManager::hasJobLocked(Entry& e, After& after) {
  if (e.row.state != RowState::kSpawnPending) return;
  e.row.state = RowState::kRunning;
  if (e.row.flags & kFlagPreemptPending) relayLocked(e, vd::kCmdJobPreempt, after);
  if (e.row.flags & kFlagResumePending) relayLocked(e, vd::kCmdJobResume, after);
  e.row.flags &= ~(kFlagPreemptPending | kFlagResumePending);
  storeRowLocked(e, false);
}

bool StepManager::starterStatus(const std::string& stepId, Step& step, std::string* why) {
  After after;
  {
    std::lock_guard<Mutex> g(mu_);
    after.port = settings_.scheddStatusPort;
    Entry* e = find(stepId);
    if (!e) {
      *why = "the step is not known here";
      return false;
    }
    Status* reported = statusOfMachine(step, settings_.hostname);
    if (!reported) {
      *why = "the report carries no Status of this machine";
      return false;
    }
    if (e->row.ended()) {
      dprintfx(D_STARTD, "%s: a status %d after the step's end is ignored.\n", stepId.c_str(), reported->state());
      return true;
    }
    if (reported->state() > Status::PREEMPTED) {
      *why = "the status code " + std::to_string(reported->state()) + " is not one a machine reports";
      return false;
    }
    // A starter reports only the step it has. Its status may be served
    // before the fetch that gave it the job has marked the step running,
    // and the queue daemon, told of the status, may order the step at once.
    if (e->starter) hasJobLocked(*e, after);
    Status* s = new Status();
    s->update(*reported);
    commitStatusLocked(*e, s, after);
  }
  finish(after);
  return true;
}

int StepManager::ckptUpdate(CkptUpdateData& record) {
  std::string stepId = record.stepId().c_str();
  After after;
  {
    std::lock_guard<Mutex> g(mu_);
    after.port = settings_.scheddStatusPort;
    Entry* e = find(stepId);
    if (record.event() == CkptUpdateData::kRequest) {
      // The queue daemon ignores requests; the verdict is ours.
      bool runs = e && !e->row.ended() &&
                  (e->row.statusState == Status::STARTING || e->row.statusState == Status::RUNNING);
      return runs && !e->ckptRunning ? 1 : 0;
    }
    if (!e) return 1;
    e->ckptRunning = record.event() == CkptUpdateData::kStart;
    e->row.ckptStarted = e->ckptRunning ? now() : 0;
    storeRowLocked(*e, false);
    queueReportLocked(*e, vd::kCmdCkptUpdate, encodeElement(&record, kCkptUpdateWord), after);
  }
  finish(after);
  return 1;
}

bool StepManager::takeFinalStatusLocked(Entry& e, After& after) {
  std::vector<char> bytes;
  if (!readFileBytes(vd::starterFinalStatusPath(string(e.row.stepId.c_str())).c_str(), bytes)) return false;
  Element* el = decodeElement(bytes, kStarterStatusWord);
  if (!el) return false;
  bool taken = false;
  if (el->sub_type() == kTypeStep) {
    Status* reported = statusOfMachine(*static_cast<Step*>(el), settings_.hostname);
    if (reported && reported->isTerminated()) {
      Status* s = new Status();
      s->update(*reported);
      dprintfx(D_ALWAYS, "%s: the starter's final status %d is taken from its status file.\n",
               e.row.stepId.c_str(), s->state());
      commitStatusLocked(e, s, after);
      taken = true;
    }
  }
  vd::freeElement(el);
  return taken;
}

void StepManager::starterEnded(StarterProcess* p, int status) {
  pid_t pid = p->pid();
  // The old run's processes go before anything else, so that none of them
  // goes on beside a recovery starter. The search walks all of /proc (or
  // waits for a group to empty) and touches no state of the daemon: the
  // thread control goes for its length, so that JobStarts, fetches and
  // statuses are served meanwhile.
  int killed = 0;
  {
    vd::BlockingRegion region;
    killed = p->cgroup().empty() ? killLeftovers(pid, p->startTime()) : StepCgroups::killAndRemove(p->cgroup());
  }
  std::string comm;
  After after;
  {
    std::lock_guard<Mutex> g(mu_);
    after.port = settings_.scheddStatusPort;
    comm = settings_.dirs.comm;
    if (idle_.erase(p)) {
      ready_.erase(pid);
      spawnIdleLocked();
      return;
    }
    Entry* e = nullptr;
    for (auto& [id, x] : entries_) {
      if (x->starter == p) e = x.get();
    }
    if (!e) return;
    e->starter = nullptr;
    if (e->queue) after.releases.push_back(e->queue);
    e->queue = nullptr;
    std::string id = e->row.stepId;
    dprintfx(D_STARTD, "%s: starter %d ended with wait status 0x%x; %d leftovers killed.\n", id.c_str(), pid, status,
             killed);
    if (e->row.flags & kFlagHandoverFailed) {
      e->row.flags &= ~kFlagHandoverFailed;
      std::string why;
      if (!startStarterLocked(*e, false, &why)) {
        endWithLocked(*e, Status::REJECTED,
                      "Vandl_starter on " + settings_.hostname + " could not be started: " + why + "\n", after);
      }
    } else if (e->row.flags & kFlagStale) {
      // The queue daemon has no such dispatch and will never clean it up:
      // the row and its files go.
      removeStepFiles(settings_.dirs, id, e->row.starterStepId, e->row.uid, e->row.gid);
      store_.dropOutbox(id, 0);
      dropRowLocked(id, after);
      e = nullptr;
    } else if (e->row.ended() || takeFinalStatusLocked(*e, after)) {
      queueAcctLocked(*e, after);
    } else if (!e->job && e->row.state == RowState::kSpawnPending && !(e->row.flags & kFlagRecoveryUsed)) {
      // A starter of an earlier run that ended before it had its job (no
      // Job is kept across a restart, so its 88 found none here): nothing
      // of the step ran. The queue daemon gives the Job again, for a
      // starter as if the step were just accepted.
      dprintfx(D_ALWAYS, "%s: its starter %d ended before it had its job; the job is fetched again.\n", id.c_str(),
               pid);
      e->row.starterPid = -1;
      e->row.starterStart = 0;
      storeRowLocked(*e, false);
      after.fetchPort = settings_.scheddStreamPort;
      after.fetches.push_back({e->row.scheddHost, new JobFetchTransaction(*this, id)});
    } else if (WIFEXITED(status) && WEXITSTATUS(status) >= 1 && WEXITSTATUS(status) <= 9) {
      char text[256];
      snprintf(text, sizeof text, "Vandl_starter on %s exited with status %d before the job step started.\n",
               settings_.hostname.c_str(), WEXITSTATUS(status));
      endWithLocked(*e, Status::REJECTED, text, after);
      queueAcctLocked(*e, after);
    } else {
      // Exit 0, a signal, or any other status without a terminal report:
      // one recovery starter ends the step; after that this daemon does.
      std::string why;
      if ((e->row.flags & kFlagRecoveryUsed) || !startStarterLocked(*e, true, &why)) {
        endWithLocked(*e, e->row.statusState == Status::PENDING ? Status::REJECTED : Status::VACATING, "", after);
        queueAcctLocked(*e, after);
      }
    }
    if (e && e->row.ended() && !e->starter && (e->row.flags & kFlagRemoveFiles)) removeLaterLocked(*e, true, after);
  }
  // The starter's sockets stay when it was killed; its pid may serve
  // another starter soon.
  removeStarterSockets(comm, pid);
  finish(after);
}

void StepManager::reportAnswered(const OutboxEntry& entry, int answer) {
  After after;
  {
    std::lock_guard<Mutex> g(mu_);
    after.port = settings_.scheddStatusPort;
    if (!outbox_.erase(entry.seq)) return;
    store_.deleteOutbox(entry.seq);
    if (Entry* e = find(entry.stepId)) {
      if ((e->row.flags & kFlagFilesRemoved) && !outboxHoldsLocked(entry.stepId)) dropRowLocked(entry.stepId, after);
    }
    if (entry.command != vd::kCmdJobStatus || answer != -1) return;
    Status* sent = decodeStatus(entry.body, kJobStatusWord);
    bool terminal = sent && sent->isTerminated();
    if (sent) vd::freeElement(sent);
    if (terminal) {
      dprintfx(D_ALWAYS, "%s: the queue daemon refused the final status; it is dropped.\n", entry.stepId.c_str());
      return;
    }
    // The queue daemon has no such dispatch (a stale step): the starter
    // is killed and the step's other statuses go.
    dprintfx(D_ALWAYS, "%s: the queue daemon does not know this dispatch; the starter is killed.\n",
             entry.stepId.c_str());
    store_.dropOutbox(entry.stepId, vd::kCmdJobStatus);
    Entry* e = find(entry.stepId);
    if (!e) return;
    e->row.flags |= kFlagStale;
    storeRowLocked(*e, false);
    if (e->starter) after.signals.push_back({e->starter->pid(), SIGQUIT});
    std::vector<OutboxEntry> all = store_.loadOutbox(nullptr);
    std::set<long long> kept;
    for (const OutboxEntry& o : all) kept.insert(o.seq);
    for (auto it = outbox_.begin(); it != outbox_.end();) {
      it = kept.count(*it) ? std::next(it) : outbox_.erase(it);
    }
  }
  finish(after);
}

void StepManager::limitLocked(Entry& e, int base, int kind, long long used, After& after, bool* changed) {
  long long soft = e.row.limits[base], hard = e.row.limits[base + 1];
  // Even types are hard, odd ones soft; each goes once per dispatch.
  struct Pass {
    long long value;
    int type;
  };
  const Pass passes[] = {{soft, base + 1}, {hard, base}};
  for (const Pass& p : passes) {
    if (p.value < 0 || used < p.value || (e.row.limitsReported & (1 << p.type))) continue;
    e.row.limitsReported |= 1 << p.type;
    *changed = true;
    dprintfx(D_ALWAYS, "%s: %s limit %lld passed (%lld); JobLimit %d to the starter.\n", e.row.stepId.c_str(),
             kind == LIMIT_KIND_WALL_CLOCK ? "wall clock" : kind == LIMIT_KIND_JOB_CPU ? "job CPU" : "checkpoint time",
             p.value, used, p.type);
    sendToStarterLocked(e, new JobLimitTransaction(p.type, kind, soft, hard), after);
  }
}

void StepManager::checkLimits(bool cpuAndCkpt) {
  After after;
  {
    std::lock_guard<Mutex> g(mu_);
    after.port = settings_.scheddStatusPort;
    int t = now();
    for (auto& [id, e] : entries_) {
      if (e->row.ended() || e->row.state != RowState::kRunning || !e->starter) continue;
      bool changed = false;
      // Only machine 0 watches the wall clock: an extension reaches it
      // alone, so another machine would still fire the old limit.
      if (e->row.machineZero && e->row.firstRunning > 0)
        limitLocked(*e, 2, LIMIT_KIND_WALL_CLOCK, t - e->row.firstRunning, after, &changed);
      if (cpuAndCkpt) {
        double cpu = stepCpuSeconds(e->starter->cgroup(), e->starter->pid());
        limitLocked(*e, 0, LIMIT_KIND_JOB_CPU, static_cast<long long>(cpu), after, &changed);
        if (e->row.ckptStarted > 0) limitLocked(*e, 4, LIMIT_KIND_CKPT_TIME, t - e->row.ckptStarted, after, &changed);
      }
      if (changed) storeRowLocked(*e, false);
    }
  }
  finish(after);
}

bool StepManager::extendWallClock(const std::string& stepId, long long seconds, int hard, int soft) {
  After after;
  {
    std::lock_guard<Mutex> g(mu_);
    after.port = settings_.scheddStatusPort;
    Entry* e = find(stepId);
    if (!e || e->row.ended()) return false;
    long long& s = e->row.limits[2];
    long long& h = e->row.limits[3];
    if (hard && h >= 0) h += seconds;
    if (soft && s >= 0) s += seconds;
    storeRowLocked(*e, false);
    dprintfx(D_ALWAYS, "%s: the wall clock limits are now %lld (soft) and %lld (hard).\n", stepId.c_str(), s, h);
    sendToStarterLocked(*e, new JobLimitTransaction(6, LIMIT_KIND_WALL_CLOCK, s, h), after);
  }
  finish(after);
  return true;
}

void StepManager::sampleUsage() {
  std::lock_guard<Mutex> g(mu_);
  long long at = static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count());
  for (auto& [id, e] : entries_) {
    if (!e->starter || e->starter->cgroup().empty()) continue;
    CgroupUsage u = readCgroupUsage(e->starter->cgroup());
    if (!u.ok) continue;
    e->cpuUsec[0] = e->cpuUsec[1];
    e->cpuAt[0] = e->cpuAt[1];
    e->cpuUsec[1] = u.cpuUsec;
    e->cpuAt[1] = at;
  }
}

int StepManager::statistics(const std::string& stepId, bool enforce, Statistics* out) {
  std::string group;
  long long before = -1, beforeAt = 0, last = -1, lastAt = 0;
  {
    std::lock_guard<Mutex> g(mu_);
    Entry* e = find(stepId);
    if (!e || e->row.ended() || !e->starter) return 2;
    if (!enforce || e->starter->cgroup().empty()) return 3;
    group = e->starter->cgroup();
    before = e->cpuUsec[0];
    beforeAt = e->cpuAt[0];
    last = e->cpuUsec[1];
    lastAt = e->cpuAt[1];
  }
  CgroupUsage u = readCgroupUsage(group);
  if (!u.ok) return 3;
  out->cpuUsec = u.cpuUsec;
  out->cpuPercent = before >= 0 && lastAt > beforeAt ? static_cast<int>((last - before) * 100 / (lastAt - beforeAt)) : 0;
  out->memoryKb = static_cast<int>(u.memoryBytes / 1024);
  out->peakKb = u.peakBytes / 1024;
  return 0;
}

void StepManager::purgeReportsLocked(Entry& e, After& after) {
  for (const Entry::PurgeTarget& p : e.purgeTargets) {
    after.purges.push_back(
        {p.host, p.port, new PurgeStatusTransaction(e.row.stepId, e.row.dispatchTime, e.row.status)});
  }
  e.purgeTargets.clear();
}

int StepManager::purge(const std::string& stepId, const std::string& host, int port) {
  After after;
  {
    std::lock_guard<Mutex> g(mu_);
    after.port = settings_.scheddStatusPort;
    Entry* e = find(stepId);
    if (!e) return 0;
    e->purgeTargets.push_back({host, port});
    if (e->row.ended()) {
      purgeReportsLocked(*e, after);
    } else if (e->row.state == RowState::kSpawnPending) {
      // No job manager yet: this daemon ends the step, as for a removal.
      if (e->starter) after.signals.push_back({e->starter->pid(), SIGINT});
      e->row.flags |= kFlagCancelled;
      endWithLocked(*e, Status::REMOVED, "", after);
    } else if (e->starter) {
      after.signals.push_back({e->starter->pid(), SIGQUIT});
    }
  }
  finish(after);
  return 1;
}

void StepManager::purgeFiles(const std::string& stepId) {
  {
    std::lock_guard<Mutex> g(mu_);
    // The purged queue daemon will never answer: its step's unsent
    // messages go, or they would be retried without end.
    store_.dropOutbox(stepId, 0);
    std::vector<OutboxEntry> all = store_.loadOutbox(nullptr);
    std::set<long long> kept;
    for (const OutboxEntry& o : all) kept.insert(o.seq);
    for (auto it = outbox_.begin(); it != outbox_.end();) {
      it = kept.count(*it) ? std::next(it) : outbox_.erase(it);
    }
  }
  removeFiles(stepId);
}

void StepManager::jobFetched(const std::string& stepId, Job* job) {
  After after;
  {
    std::lock_guard<Mutex> g(mu_);
    after.port = settings_.scheddStatusPort;
    Entry* e = find(stepId);
    if (!e || e->row.ended() || e->starter) {
      if (job) vd::freeElement(job);
      return;
    }
    std::string why = "the queue daemon did not give the job";
    if (job) {
      if (e->job) vd::freeElement(e->job);
      e->job = job;
      // A step whose starter never ran has run nothing: it starts as if
      // just accepted. Ending it rejected would keep it off this machine
      // for REJECT_MEMORY seconds for nothing.
      bool recovery = !neverStarted(e->row);
      if (startStarterLocked(*e, recovery, &why)) {
        dprintfx(D_ALWAYS, "%s: the job was fetched; its %s runs.\n", stepId.c_str(),
                 recovery ? "recovery starter" : "starter");
        job = nullptr;
      }
    }
    if (!e->starter) {
      dprintfx(D_ALWAYS, "%s: no recovery starter runs (%s); the step ends here.\n", stepId.c_str(), why.c_str());
      endWithLocked(*e, e->row.statusState == Status::PENDING ? Status::REJECTED : Status::VACATING, "", after);
      queueAcctLocked(*e, after);
    }
  }
  finish(after);
}

bool StepManager::outboxHoldsLocked(const std::string& stepId) {
  for (const OutboxEntry& o : store_.loadOutbox(nullptr)) {
    if (o.stepId == stepId && outbox_.count(o.seq)) return true;
  }
  return false;
}

bool StepManager::outboxWanted(long long seq) {
  std::lock_guard<Mutex> g(mu_);
  return outbox_.count(seq) != 0;
}

bool StepManager::row(const std::string& stepId, StepRow* out) {
  std::lock_guard<Mutex> g(mu_);
  Entry* e = find(stepId);
  if (!e) return false;
  if (out) *out = e->row;
  return true;
}

int StepManager::rowCount() {
  std::lock_guard<Mutex> g(mu_);
  return static_cast<int>(entries_.size());
}

int StepManager::liveStarters() {
  std::lock_guard<Mutex> g(mu_);
  int n = static_cast<int>(idle_.size());
  for (auto& [id, e] : entries_) n += e->starter ? 1 : 0;
  return n;
}

}  // namespace startd
