/*
 * Collects a machine's schedulable resources, folds those of the host-list machines into maxima
 * and sums, and tests a step's floating and machine requirements against the results.
 * TotalHostListConsumableResources must run after the machines' consumables are filled and before
 * BasicMachineResRequirementCheck, which reads only the two lists it builds. Both checks stop at
 * the first requirement that fails, print a report on it and return 1; a pass prints nothing.
 */
#include "commands/analysis/cluster_resources.h"

#include <strings.h>

#include "commands/analysis/analysis_reports.h"
#include "commands/analysis/resource_requirements.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/machine_resources.h"
#include "vdapi/model/vd_machine.h"

namespace {

constexpr int kMsg = 0x83;

// The const_cast only gives back the access the caller already has, since the list comes in
// non-const. The result points into the vector, so it holds only until the next push_back on that
// list.
CONSUM_RES* findIn(ConsumableList& list, const std::string& name) {
  return const_cast<CONSUM_RES*>(locate_consum_res_rec(name, &list));
}

// The three resources whose need is one machine's, never the sum's.
bool perMachineOnly(const std::string& name) {
  return strcasecmp(name.c_str(), "ConsumableCpus") == 0 || strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0 ||
         strcasecmp(name.c_str(), "ConsumableMemory") == 0;
}

void printRequirement(const REQUIRED_RES& req, int minimum) {
  dprintfx(kMsg, 14, 507, "Resource name = %1$s; Resource requirement per task = %2$s; Minimum number of tasks = %3$s\n",
           req.name.c_str(), amountText(req.amount).c_str(), std::to_string(minimum).c_str());
}

void printInadequate() {
  dprintfx(kMsg, 14, 375, "The amount of available resource is not adequate to satisfy the requirement of this job "
                          "step.\n");
}

}  // namespace

ConsumableList GetMachineConsumableResources(const StepAnalysis& a, VdMachine* m) {
  ConsumableList out;
  if (m == nullptr) return out;
  // The machine itself keeps the position of this walk, as getNextResource takes no cursor, so a
  // second walk over the same machine must not start inside the loop.
  for (VdResource* r = m->getFirstResource(); r != nullptr; r = m->getNextResource()) {
    std::string name = r->name().c_str();
    if (!resourceNameIn(a.schedule_by_resources_list, name)) continue;
    out.push_back({name, static_cast<long double>(r->total()), static_cast<long double>(r->available())});
  }
  return out;
}

// Starts from empty lists, so a repeated call does not double the sums. Two machines with total 4,
// available 2 and total 8, available 1 give maxima of 8 and 2 and sums of 12 and 3: the largest
// total and the largest available can come from different machines.
void TotalHostListConsumableResources(StepAnalysis& a) {
  a.hostlist_max_machine_resources.clear();
  a.hostlist_total_machine_resources.clear();
  for (const VDQ_MACH_INFO* m : a.hostlist_machines) {
    for (const CONSUM_RES& r : m->data->consumables) {
      CONSUM_RES* max = findIn(a.hostlist_max_machine_resources, r.name);
      // The first machine with the resource seeds both lists together. This keeps their names the
      // same, which is why sum is used below without a null test.
      if (max == nullptr) {
        a.hostlist_max_machine_resources.push_back(r);
        a.hostlist_total_machine_resources.push_back(r);
        continue;
      }
      CONSUM_RES* sum = findIn(a.hostlist_total_machine_resources, r.name);
      if (r.total > max->total) max->total = r.total;
      if (r.available > max->available) max->available = r.available;
      sum->total += r.total;
      sum->available += r.available;
    }
  }
}

const CONSUM_RES* is_a_floating_resource(const StepAnalysis& a, const std::string& name) {
  return locate_consum_res_rec(name, &a.cluster_floating_resources);
}

// Gives -1 for a null step, a cluster without floating resources, or a name that is not among
// them. An earlier requirement that falls short is reported first and gives 1.
int FloatingResRequirementCheck(const StepAnalysis& a, const VDQ_STEP* step, const RequiredList* floating,
                                int minimum) {
  if (step == nullptr) return -1;
  if (floating == nullptr || floating->empty()) return 0;
  if (a.cluster_floating_resources.empty()) return -1;
  for (const REQUIRED_RES& req : *floating) {
    const CONSUM_RES* have = is_a_floating_resource(a, req.name);
    if (have == nullptr) return -1;
    // The need grows with the tasks: 2 per task and a minimum of 4 tasks make 8, so 8 available
    // passes and 7 is reported.
    if (req.amount * minimum <= have->available) continue;
    Print_VDQDS_SimpleBanner(step);
    dprintfx(kMsg, 14, 363, "This job step has the following floating consumable resource requirement:\n");
    printRequirement(req, minimum);
    dprintfx(kMsg, 14, 508, "Current status of floating consumable resource \"%1$s\": Total = %2$s; Available = %3$s\n",
             have->name.c_str(), amountText(have->total).c_str(), amountText(have->available).c_str());
    printInadequate();
    return 1;
  }
  return 0;
}

// Finds the first failing requirement, then reports it once in the switch below. The pointer shown
// stays null for kNotConfigured, the one outcome whose message prints no amounts.
int BasicMachineResRequirementCheck(const StepAnalysis& a, const VDQ_STEP* step, const RequiredList* machine,
                                    int minimum) {
  if (step == nullptr) return -1;
  if (machine == nullptr || machine->empty()) return 0;
  enum Outcome { kNone, kNotConfigured, kMaxTooSmall, kTotalTooSmall };
  Outcome outcome = kNone;
  const REQUIRED_RES* failing = nullptr;
  const CONSUM_RES* shown = nullptr;
  // With no resource on the host-list machines nothing can match, so the first requirement is
  // blamed and the loop does not run, because outcome is already set.
  if (a.hostlist_max_machine_resources.empty()) {
    outcome = kNotConfigured;
    failing = &machine->front();
  }
  for (size_t i = 0; outcome == kNone && i < machine->size(); ++i) {
    const REQUIRED_RES& req = (*machine)[i];
    failing = &req;
    // One machine must have a single task's amount available, then all of them together the amount
    // for the minimum number of tasks. With 3 per task and 4 tasks, machines with 10 and 1
    // available pass the first test (10 against 3) and fail the second (11 against 12).
    const CONSUM_RES* max = locate_consum_res_rec(req.name, &a.hostlist_max_machine_resources);
    if (max == nullptr) {
      outcome = kNotConfigured;
    } else if (max->available < req.amount) {
      outcome = kMaxTooSmall;
      shown = max;
    } else if (!perMachineOnly(req.name)) {
      const CONSUM_RES* sum = locate_consum_res_rec(req.name, &a.hostlist_total_machine_resources);
      if (sum == nullptr) {
        outcome = kNotConfigured;
      } else if (sum->available < req.amount * minimum) {
        outcome = kTotalTooSmall;
        shown = sum;
      }
    }
  }
  if (outcome == kNone) return 0;
  bool hosts = a.hostListGiven();
  Print_VDQDS_SimpleBanner(step);
  dprintfx(kMsg, 14, 367, "This job step has the following machine consumable resource requirement:\n");
  printRequirement(*failing, minimum);
  std::string total = shown != nullptr ? amountText(shown->total) : "";
  std::string available = shown != nullptr ? amountText(shown->available) : "";
  const char* name = failing->name.c_str();
  switch (outcome) {
    case kTotalTooSmall:
      if (hosts) {
        dprintfx(kMsg, 14, 561,
                 "Current status of consumable resource \"%1$s\" on all machines in host list: Total = %2$s; "
                 "Available = %3$s\n",
                 name, total.c_str(), available.c_str());
      } else {
        dprintfx(kMsg, 14, 509,
                 "Current status of consumable resource \"%1$s\" on all machines: Total = %2$s; Available = %3$s\n",
                 name, total.c_str(), available.c_str());
      }
      printInadequate();
      break;
    case kMaxTooSmall:
      if (hosts) {
        dprintfx(kMsg, 14, 562,
                 "The maximum values of consumable resource \"%1$s\" on all machines in host list: Total = %2$s; "
                 "Available = %3$s\n",
                 name, total.c_str(), available.c_str());
      } else {
        dprintfx(kMsg, 14, 510,
                 "The maximum values of consumable resource \"%1$s\" on all machines: Total = %2$s; Available = "
                 "%3$s\n",
                 name, total.c_str(), available.c_str());
      }
      printInadequate();
      break;
    default:
      if (hosts) {
        dprintfx(kMsg, 14, 560, "No machine in the specified host list is configured to support this consumable "
                                "resource.\n");
      } else {
        dprintfx(kMsg, 14, 368, "No machine in this Vandrel cluster is configured to support this consumable "
                                "resource.\n");
      }
      break;
  }
  return 1;
}
