/*
 * Gathers the consumable resources a job step asks for and measures them against what machines
 * have. The Create functions keep only non-zero requirements named in the schedule-by list and
 * sort them into node-level, floating and machine lists; a null list stands for no requirement,
 * and the checks accept it. Node-level requirements are compared with the machine's live
 * resources, while machine requirements and task counts are worked out from a ConsumableList
 * supplied by the caller. Names are matched without regard to case in the lookups here.
 */
#include "commands/analysis/resource_requirements.h"

#include <strings.h>

#include <climits>

#include "commands/analysis/analysis_reports.h"
#include "commands/analysis/cluster_resources.h"
#include "commands/support/fatal_messages.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/machine_resources.h"
#include "vdapi/model/node.h"
#include "vdapi/model/resource_req.h"
#include "vdapi/model/task.h"
#include "vdapi/model/vd_machine.h"

namespace {

constexpr int kMsg = 0x83;
constexpr int kBuf = 0x82;

bool sameName(const std::string& x, const std::string& y) { return strcasecmp(x.c_str(), y.c_str()) == 0; }

// Collects a node's requirements in the schedule-by list.
class Collector : public ResourceReqFunctor {
 public:
  // Holds references, not copies, so both the name list and the output list must outlive the
  // traversal.
  Collector(const std::vector<std::string>& names, RequiredList& out) : names_(names), out_(out) {}
  int operator()(VdResourceReq* req) override {
    std::string name = req->name().c_str();
    if (req->amount() != 0 && resourceNameIn(names_, name))
      out_.push_back({name, static_cast<long double>(req->amount())});
    return 1;
  }

 private:
  const std::vector<std::string>& names_;
  RequiredList& out_;
};

// The task whose requirements stand for every task of the step.
const VDQ_TASK* chosenTask(const VDQ_STEP* step) {
  // Only the first node is consulted. In a step of step_type 1 its tasks of task_type 1 are passed
  // over, so the result is null when the node has no others. The task still belongs to the step.
  if (step->nodes.empty()) return nullptr;
  for (const auto& task : step->nodes[0]->tasks) {
    if (step->step_type == 1 && task->task_type == 1) continue;
    return task.get();
  }
  return nullptr;
}

// Drops the fraction and turns zero or negative amounts into 0, because converting a negative
// floating value to an unsigned type is undefined: 2.9 gives 2, -1 gives 0.
unsigned long long truncated(long double amount) {
  return amount <= 0 ? 0 : static_cast<unsigned long long>(amount);
}

// A machine meets a node-level requirement with its live amount.
bool machineMeets(VdMachine* m, const REQUIRED_RES& req) {
  // A resource the machine does not have counts as not met, the same as too little of it.
  VdResource* r = GetMachineConsResByName(m, req.name);
  return r != nullptr && r->available() >= truncated(req.amount);
}

std::string requirementText(const REQUIRED_RES& req) {
  return req.name + "(" + std::to_string(truncated(req.amount)) + ")";
}

}  // namespace

bool resourceNameIn(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names)
    if (sameName(n, name)) return true;
  return false;
}

// Cuts towards zero like truncated, but keeps the sign, so a negative amount shows as negative in
// a message.
std::string amountText(long double amount) { return std::to_string(static_cast<long long>(amount)); }

// Reads the first node only. Null comes back both when there is no node to read and when nothing
// on it is in the schedule-by list. The result is also an input of CreateTaskConsResRequirements,
// so it has to be built first.
std::unique_ptr<RequiredList> CreateNodeConsResRequirements(const StepAnalysis& a, const VDQ_STEP* step) {
  if (step == nullptr || step->nodes.empty() || step->nodes[0]->source_node == nullptr) return nullptr;
  auto list = std::make_unique<RequiredList>();
  Collector collect(a.schedule_by_resources_list, *list);
  step->nodes[0]->source_node->traverse(collect);
  if (list->empty()) return nullptr;
  return list;
}

void CreateTaskConsResRequirements(const StepAnalysis& a, const VDQ_STEP* step, const RequiredList* node_requirements,
                                   std::unique_ptr<RequiredList>* floating, std::unique_ptr<RequiredList>* machine) {
  // Both outputs are cleared before anything else, so an early return leaves them null and not
  // holding lists from an earlier step.
  floating->reset();
  machine->reset();
  if (step == nullptr) return;
  const VDQ_TASK* task = chosenTask(step);
  if (task == nullptr || task->source_task == nullptr) return;
  auto on_floating = std::make_unique<RequiredList>();
  auto on_machine = std::make_unique<RequiredList>();
  // The cursor starts as null to get the first element, and next moves it on; the same variable
  // must be passed on each call or the walk would not advance.
  UiLink<VdResourceReq>* at = nullptr;
  for (VdResourceReq* req = task->source_task->resourceReqs().list().next(at); req != nullptr;
       req = task->source_task->resourceReqs().list().next(at)) {
    std::string name = req->name().c_str();
    if (req->amount() == 0 || !resourceNameIn(a.schedule_by_resources_list, name)) continue;
    bool at_node = false;
    if (node_requirements != nullptr)
      for (const REQUIRED_RES& n : *node_requirements) at_node = at_node || sameName(n.name, name);
    // A resource already required at node level is left out here, so the same name is not demanded
    // a second time for the task.
    if (at_node) continue;
    REQUIRED_RES r{name, static_cast<long double>(req->amount())};
    (is_a_floating_resource(a, name) != nullptr ? on_floating : on_machine)->push_back(r);
  }
  // Empty lists are not handed over, which keeps null as the sign of no requirement.
  if (!on_floating->empty()) *floating = std::move(on_floating);
  if (!on_machine->empty()) *machine = std::move(on_machine);
}

// Takes each requirement by itself, and different machines may satisfy different ones. A 0
// therefore does not promise one machine that meets them all; MachineNodeResRequirementCheck
// answers that for a single machine. The first requirement no machine meets is printed and ends
// the check with 1.
int GlobalNodeResRequirementCheck(const StepAnalysis& a, const VDQ_STEP* step, const RequiredList* node_requirements) {
  if (step == nullptr) return -1;
  if (node_requirements == nullptr || node_requirements->empty()) return 0;
  if (a.hostlist_machines.empty()) return -1;
  for (const REQUIRED_RES& req : *node_requirements) {
    // An amount below one, such as 0.5, truncates to 0 and asks for nothing.
    if (req.name.empty() || truncated(req.amount) == 0) continue;
    bool met = false;
    for (const VDQ_MACH_INFO* m : a.hostlist_machines) {
      if (m->machine() == nullptr) return -1;
      if (machineMeets(m->machine(), req)) {
        met = true;
        break;
      }
    }
    if (met) continue;
    Print_VDQDS_SimpleBanner(step);
    dprintfx(kMsg, 14, 630, "This job step has the consumable resource requirement: %1$s\n",
             requirementText(req).c_str());
    if (a.hostListGiven()) dprintfx(kMsg, 14, 631, "No machine in the specified host list can meet this requirement.\n");
    else dprintfx(kMsg, 14, 632, "No machine in the Vandrel cluster can meet this requirement.\n");
    return 1;
  }
  return 0;
}

// Returns 0 when the machine meets the whole list and 1 at the first shortfall, with that
// requirement in *text, for example name(4). An empty name or an amount that truncates to 0 gives
// -1 here, where GlobalNodeResRequirementCheck skips it.
int MachineNodeResRequirementCheck(VdMachine* m, const RequiredList* node_requirements, std::string* text) {
  if (m == nullptr) return -1;
  text->clear();
  if (node_requirements == nullptr || node_requirements->empty()) return 0;
  for (const REQUIRED_RES& req : *node_requirements) {
    if (req.name.empty() || truncated(req.amount) == 0) return -1;
    if (machineMeets(m, req)) continue;
    *text = requirementText(req);
    return 1;
  }
  return 0;
}

// The result runs the other way from the node check above: 1 means the requirements are met, 0
// that one is not. Only the first failing requirement adds a line. A null consumables list makes
// each lookup fail, so the resource is reported as not defined.
int MachineResRequirementCheck(const VDQ_STEP* step, const VDQ_NODE* node, const VdMachine* m,
                               const RequiredList* machine_requirements, const ConsumableList* consumables,
                               LineList& lines) {
  if (step == nullptr || node == nullptr || m == nullptr) InternalErrors();
  if (machine_requirements == nullptr || machine_requirements->empty()) return 1;
  // The amount is per initiator, so the machine must cover all of the node's initiators at once: 4
  // initiators at 500 need 2000, and 1999 available fails with (4)*(500) in the message.
  int n = node->initiators;
  std::string name = const_cast<VdMachine*>(m)->name().c_str();
  for (const REQUIRED_RES& req : *machine_requirements) {
    const CONSUM_RES* have = locate_consum_res_rec(req.name, consumables);
    string line;
    if (have == nullptr) {
      dprintfToBuf(line, kBuf, 14, 370, "%1$s : Consumable resource \"%2$s\" is not defined on this machine.",
                   name.c_str(), req.name.c_str());
    } else if (have->available < req.amount * n) {
      dprintfToBuf(line, kBuf, 14, 568,
                   "%1$s : Consumable resource limits of \"%2$s\" exceeded. Total = %3$s; Available = %4$s; Required "
                   "= (%5$s)*(%6$s).",
                   name.c_str(), req.name.c_str(), amountText(have->total).c_str(), amountText(have->available).c_str(),
                   std::to_string(n).c_str(), amountText(req.amount).c_str());
    } else {
      continue;
    }
    // The messages above carry no line end, so it is added here.
    lines.push_back(std::string(line.c_str()) + "\n");
    return 0;
  }
  return 1;
}

// Tells how many tasks the resources allow, which is the smallest quotient over the requirements:
// 10 available at 3 a task gives 3, 4096 at 1000 gives 4, so the answer is 3. LLONG_MAX means no
// requirement limits the count, and -1 that an amount is below one after truncation.
long long TaskCountMachineConsumRes(const RequiredList* task_requirements, const ConsumableList* consumables) {
  if (task_requirements == nullptr || task_requirements->empty()) return LLONG_MAX;
  if (consumables == nullptr || consumables->empty()) return 0;
  long long least = LLONG_MAX;
  for (const REQUIRED_RES& req : *task_requirements) {
    long long amount = static_cast<long long>(req.amount);
    if (amount <= 0) return -1;
    const CONSUM_RES* have = locate_consum_res_rec(req.name, consumables);
    // The division is between integers, so a part of a task is not counted; a resource missing
    // from the list allows none.
    long long count = have != nullptr ? static_cast<long long>(have->available) / amount : 0;
    if (count < least) least = count;
    // Nothing can go below 0, so the rest is not looked at; a bad amount later in the list then
    // does not turn the answer into -1.
    if (least == 0) break;
  }
  return least;
}

// The walk passes no cursor, so its position is kept behind getFirstResource and getNextResource.
// Do not call this from inside another such walk over the same machine, as it would restart that
// walk. The result is not the caller's to free.
VdResource* GetMachineConsResByName(VdMachine* m, const std::string& name) {
  if (m == nullptr || name.empty()) return nullptr;
  for (VdResource* r = m->getFirstResource(); r != nullptr; r = m->getNextResource())
    if (sameName(r->name().c_str(), name)) return r;
  return nullptr;
}

// Returns a pointer into the caller's list, good only while that list is unchanged. When a name
// occurs twice, the first record counts.
const CONSUM_RES* locate_consum_res_rec(const std::string& name, const ConsumableList* list) {
  if (list == nullptr || name.empty()) return nullptr;
  for (const CONSUM_RES& r : *list)
    if (sameName(r.name, name)) return &r;
  return nullptr;
}
