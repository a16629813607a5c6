// What the steps of the job table hold: per machine its starters, class
// slots, consumable resources, adapters and whether a step holds it to
// itself; for the cluster its floating resources; per user, group and
// class the steps and tasks running. The negotiator cycle and the class
// and cluster answers read them, so that both see the same usage. Caller
// holds the model lock (cm_model.h).
#ifndef NEGOTIATOR_USAGE_H
#define NEGOTIATOR_USAGE_H

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "negotiator/matcher.h"

class JobStep;

namespace cm {

struct StepEntry;

// The consumable resources scheduled by (SCHEDULE_BY_RESOURCES) and the
// cluster's floating ones (FLOATING_RESOURCES) with their totals. Names
// compare without case; they are kept as configured.
struct ResourceNames {
  std::vector<std::string> schedule_by;
  std::map<std::string, long long> floating_total;
  // The configured spelling of `name` when it is scheduled by, else "".
  std::string scheduled(const std::string& name) const;
  bool isFloating(const std::string& name) const;
};
ResourceNames resourceNames();

// What one step takes, read from its tasks and adapter requirements.
struct StepNeeds {
  std::map<std::string, long long> per_instance;
  std::map<std::string, long long> floating;
  int tasks = 1;  // its task instances (at least one)
  bool not_shared = false;
  std::vector<AdapterNeed> adapters;
};
StepNeeds stepNeeds(JobStep& s, const ResourceNames& names);

struct MachineHeld {
  int starters = 0;
  std::map<std::string, int> classes;   // class slots: task instances by class
  int steps = 0;
  std::map<std::string, long long> res;  // consumables
  bool exclusive = false;
  std::map<std::string, int> adapter_users;    // by adapter name or network
  std::map<std::string, int> adapter_windows;
  std::set<std::string> adapter_exclusive;
};

struct RunningCount {
  int steps = 0;
  int tasks = 0;
};

struct Held {
  std::map<std::string, MachineHeld> machines;  // by canonical machine name
  std::map<std::string, long long> floating;
  std::map<std::string, RunningCount> by_user, by_group, by_class;
};

// What is held at `at` (process clock). With `until` (wall-clock seconds)
// only the steps that may still run then: a step ends at its dispatch
// time plus its hard wall-clock limit, one without a limit never; the
// steps a machine daemon lists that the table does not hold never end.
// `unknown_owners` receives the queue daemons of such steps, each step
// once (null: not wanted).
Held heldSlots(double at, const ResourceNames& names, std::set<std::string>* unknown_owners,
               double until = -kNever);

// The owner's name of a step's job ("" when it has no credential).
std::string ownerOf(const std::string& job_id);
std::string ownerOf(const StepEntry& e);
std::string_view ownerName(const StepEntry& e);  // the same, held by the job

}  // namespace cm

#endif
