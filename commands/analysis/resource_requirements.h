// A step's consumable resource requirements (node level and task level,
// the latter split into floating and machine resources) and their tests
// against one machine or every machine. Only resources of the cluster's
// schedule-by list take part; resource names compare without case, as the
// central manager's matcher compares them.
#ifndef COMMANDS_ANALYSIS_RESOURCE_REQUIREMENTS_H
#define COMMANDS_ANALYSIS_RESOURCE_REQUIREMENTS_H

#include <memory>
#include <string>

#include "commands/analysis/analysis_tables.h"

class VdResource;

// True when `name` is one of `names` (without case).
bool resourceNameIn(const std::vector<std::string>& names, const std::string& name);

// The first node's requirements in the schedule-by list with an amount
// other than 0; null when none.
std::unique_ptr<RequiredList> CreateNodeConsResRequirements(const StepAnalysis& a, const VDQ_STEP* step);
// The chosen task's requirements (for a parallel step the first task that
// is not the master, else the first) that the node level does not hold,
// into the cluster's floating resources and the machines' own; each null
// when empty.
void CreateTaskConsResRequirements(const StepAnalysis& a, const VDQ_STEP* step, const RequiredList* node_requirements,
                                   std::unique_ptr<RequiredList>* floating, std::unique_ptr<RequiredList>* machine);

// 1 when some node-level requirement is met by no host-list machine (the
// report is printed), 0 when each is met by some machine or there are
// none, -1 on bad input.
int GlobalNodeResRequirementCheck(const StepAnalysis& a, const VDQ_STEP* step, const RequiredList* node_requirements);
// 0 the machine meets every node-level requirement, 1 it does not (*text
// names the first unmet one as "name(amount)"), -1 on bad input.
int MachineNodeResRequirementCheck(VdMachine* m, const RequiredList* node_requirements, std::string* text);
// 1 when the machine's consumables hold the task-level requirements of
// every task of the node (its initiators), 0 after appending its line
// (370 or 568) to `lines`. Null arguments end the program (InternalErrors).
int MachineResRequirementCheck(const VDQ_STEP* step, const VDQ_NODE* node, const VdMachine* m,
                               const RequiredList* machine_requirements, const ConsumableList* consumables,
                               LineList& lines);
// The tasks the machine's available amounts hold; LLONG_MAX without
// requirements, 0 without consumables, -1 for an amount below 1.
long long TaskCountMachineConsumRes(const RequiredList* task_requirements, const ConsumableList* consumables);

// The machine's resource of that name, or null.
VdResource* GetMachineConsResByName(VdMachine* m, const std::string& name);
// The first record of that name, or null.
const CONSUM_RES* locate_consum_res_rec(const std::string& name, const ConsumableList* list);

// An amount as the reports print it: truncated toward zero.
std::string amountText(long double amount);

#endif
