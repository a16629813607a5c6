/*
 * Tallies what running steps occupy on machines and across the cluster. resourceNames fixes which
 * resources count and how they are spelled, stepNeeds reduces one step to amounts under those
 * spellings, and heldSlots multiplies these by the task instances of each dispatch. A second pass
 * in heldSlots adds steps that a machine's run classes list but the job table does not know.
 */
#include "negotiator/usage.h"

#include <strings.h>

#include <algorithm>

#include "negotiator/cm_model.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/model/adapter_req.h"
#include "vdapi/model/cluster_resource.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine_resources.h"
#include "vdapi/model/node.h"
#include "vdapi/model/resource_req.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/step_fit.h"
#include "vdapi/model/step_vars.h"
#include "vdapi/model/task.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/resolver.h"
#include "vdapi/parse/jcf_values.h"

namespace cm {

std::string ResourceNames::scheduled(const std::string& name) const {
  // The configured spelling is returned, not the caller's, so that amounts written in different
  // case add up under one map key.
  for (const std::string& n : schedule_by)
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return n;
  return "";
}

bool ResourceNames::isFloating(const std::string& name) const {
  for (const auto& f : floating_total)
    if (strcasecmp(f.first.c_str(), name.c_str()) == 0) return true;
  return false;
}

ResourceNames resourceNames() {
  ResourceNames out;
  out.schedule_by = vd::splitWords(param("SCHEDULE_BY_RESOURCES").c_str());
  // schedule_by must be filled by now, since scheduled() searches it; a floating resource not
  // scheduled by is dropped. Without a cluster, floating_total stays empty and stepNeeds counts
  // every scheduled resource per machine.
  if (VdCluster* c = VdConfig::this_cluster.load()) {
    for (int i = 0; i < c->floatingResourceCount(); ++i) {
      FloatingResource* f = c->floatingResource(i);
      std::string name = f->name().c_str();
      std::string sched = out.scheduled(name);
      if (!sched.empty()) out.floating_total[sched] = static_cast<long long>(f->total());
    }
  }
  return out;
}

StepNeeds stepNeeds(JobStep& s, const ResourceNames& names) {
  StepNeeds n;
  Task* model_task = nullptr;
  UiLink<Node>* nc = nullptr;
  while (Node* node = s.nodes().list().next(nc)) {
    UiLink<Task>* tc = nullptr;
    while (Task* t = node->tasks().list().next(tc)) {
      // One task stands for the whole step: the first that is not a master, or the first master if
      // there is no other. With tasks master, A, B the requirements are read from A.
      if (t->isMaster()) {
        if (model_task == nullptr) model_task = t;
        continue;
      }
      if (model_task == nullptr || model_task->isMaster()) model_task = t;
    }
  }
  // Tasks per node: at least the node's fewest machines run that many
  // (the count vdq -s reads too).
  n.tasks = std::max(1, vd::stepMinimumTasks(s));
  if (model_task != nullptr) {
    UiLink<VdResourceReq>* rc = nullptr;
    while (VdResourceReq* r = model_task->resourceReqs().list().next(rc)) {
      std::string name = names.scheduled(r->name().c_str());
      if (name.empty()) continue;
      auto amount = static_cast<long long>(r->amount());
      // A floating amount is totalled for the step here, so 2 per task with 4 tasks gives 8. Other
      // amounts stay per instance, because heldSlots multiplies them by the instances on each
      // machine.
      if (names.floating_total.count(name) != 0) {
        n.floating[name] += amount * n.tasks;
      } else {
        n.per_instance[name] += amount;
      }
    }
  }
  int sharing = s.sharing();
  n.not_shared = sharing == NOT_SHARED_STEP || sharing == NOT_SHARED || sharing == SLICE_NOT_SHARED;
  UiLink<AdapterReq>* ac = nullptr;
  while (AdapterReq* a = s.adapterReqs().list().next(ac)) {
    AdapterNeed need;
    need.network = a->name().c_str();
    need.user_space = a->subsystem() == AdapterReq::US;
    need.exclusive = a->sharing() == AdapterReq::NOT_SHARED;
    // A count of zero or less, or kInstancesMax, is taken as one instance.
    need.instances = a->instances() <= 0 || a->instances() == vd::kInstancesMax ? 1 : a->instances();
    n.adapters.push_back(need);
  }
  return n;
}

namespace {

// The view points into the credential's string, so it must not outlive the job; the ownerOf
// functions return a copy.
std::string_view ownerName(const Job* job) {
  if (job == nullptr || job->credential() == nullptr) return "";
  const string& name = job->credential()->userName();
  return {name.c_str(), static_cast<size_t>(name.length())};
}

}  // namespace

std::string ownerOf(const std::string& job_id) { return std::string(ownerName(model().jobs.job(job_id))); }

std::string ownerOf(const StepEntry& e) { return std::string(ownerName(e.job)); }

std::string_view ownerName(const StepEntry& e) { return ownerName(e.job); }

Held heldSlots(double at, const ResourceNames& names, std::set<std::string>* unknown_owners, double until) {
  Held h;
  JobTable& jobs = model().jobs;
  for (const std::string& id : jobs.holding()) {
    StepEntry* e = jobs.find(id);
    if (e == nullptr || !e->has_dispatch) continue;
    // The default `until` turns the time filter off. Otherwise a step dispatched at 1000 with a
    // hard limit of 600 is left out for `until` 1600 but counted for 1599.
    if (until > -kNever) {
      long long hard = e->step->stepVars().wallClockLimit().hard();
      if (hard >= 0 && e->dispatch.time + static_cast<double>(hard) <= until) continue;
    }
    StepNeeds needs = stepNeeds(*e->step, names);
    std::string cls = e->step->stepVars().jobClass().c_str();
    for (const auto& f : needs.floating) h.floating[f.first] += f.second;
    int tasks = 0;
    for (const auto& m : e->dispatch.machines) {
      // A machine listed with a count of zero still holds one instance.
      int n = std::max(1, m.second);
      tasks += n;
      MachineHeld& mh = h.machines[vd::canonicalHostName(m.first.c_str()).c_str()];
      // A preempted step keeps its consumable memory only.
      if (!e->dispatch.starters_freed) {
        mh.starters += n;
        mh.classes[cls] += n;
        mh.steps += 1;
        if (needs.not_shared) mh.exclusive = true;
        for (const AdapterNeed& a : needs.adapters) {
          mh.adapter_users[a.network] += 1;
          // Windows grow with the task instances: 2 adapter instances and 4 tasks here take 8,
          // while adapter_users rises by one per requirement.
          if (a.user_space) mh.adapter_windows[a.network] += a.instances * n;
          if (a.exclusive) mh.adapter_exclusive.insert(a.network);
        }
      }
      for (const auto& r : needs.per_instance)
        if (!e->dispatch.starters_freed || strcasecmp(r.first.c_str(), "ConsumableMemory") == 0)
          mh.res[r.first] += r.second * n;
    }
    if (e->dispatch.starters_freed) continue;
    std::string user = ownerOf(*e);
    std::string group = e->step->stepVars().group().c_str();
    for (RunningCount* c : {&h.by_user[user], &h.by_group[group], &h.by_class[cls]}) {
      c->steps += 1;
      // A dispatch without machines still counts as one task.
      c->tasks += std::max(1, tasks);
    }
  }
  for (MachineRecord& m : model().machines()) {
    VdRunpolicy* p = m.startd ? m.startd->runPolicy() : nullptr;
    if (p == nullptr) continue;
    UiLink<VdRunclass>* c = nullptr;
    while (VdRunclass* rc = p->runClasses().list().next(c)) {
      for (int i = 0; i < rc->stepIds().size(); ++i) {
        std::string id = rc->stepIds()[i].c_str();
        // A step in the table was dealt with above, and one that ended recently may still be on
        // the machine's list; counting either would overstate usage.
        if (jobs.find(id) != nullptr || jobs.endedRecently(id, at)) continue;
        // With no step record to read needs from, only a starter, a class slot and the step itself
        // are counted.
        MachineHeld& mh = h.machines[m.name];
        mh.starters += 1;
        mh.classes[rc->name().c_str()] += 1;
        mh.steps += 1;
        // One synchronisation per such step: its queue daemon may not
        // know it either.
        static std::set<std::string> asked;
        // The set outlives the call, so an id is reported once per process. The null test comes
        // first so that a call not wanting owners does not use up that one report.
        if (unknown_owners != nullptr && asked.insert(id).second) {
          size_t last = id.rfind('.');
          // Cuts the last two dotted parts: "a.b.12.0" gives "a.b", and "12.0" gives "". The test
          // for 0 keeps last - 1 from wrapping around.
          size_t job = last == std::string::npos || last == 0 ? std::string::npos : id.rfind('.', last - 1);
          unknown_owners->insert(job == std::string::npos ? "" : id.substr(0, job));
        }
      }
    }
  }
  return h;
}

}  // namespace cm
