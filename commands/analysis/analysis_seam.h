// The checks of consumable resources, adapters and switch fabrics, and
// advance reservations, with the per-machine routines the other checks
// call. Until they are built each answers as a cluster without such
// requirements would: the step passes, a machine qualifies, a count has
// no limit. So a step's report never names them: vdq -s does not yet
// check consumable resources, adapters, switch fabrics or reservations.
#ifndef COMMANDS_ANALYSIS_ANALYSIS_SEAM_H
#define COMMANDS_ANALYSIS_ANALYSIS_SEAM_H

#include <memory>
#include <string>
#include <vector>

#include "commands/analysis/analysis_tables.h"

class VdMachine;

// A consumable resource of the cluster (floating) or of a machine.
struct CONSUM_RES {
  std::string name;
  long double total = 0;
  long double available = 0;
};

// A step's requirement of a consumable resource, per task.
struct REQUIRED_RES {
  std::string name;
  long double amount = 0;
};
using RequiredList = std::vector<REQUIRED_RES>;

// A step's adapter requirement on one fabric; none while adapters are
// not checked.
struct REQ_SW_ADAPTER {
  int total_instances = 0;
  int ip_required = 0;
};

// The driver's checks (1 failed and reported, -1 cannot decide, 0 passes).
int GlobalNodeResRequirementCheck(StepAnalysis& a, StepAnalysisState& s, const RequiredList* node_requirements);
int FloatingResRequirementCheck(StepAnalysis& a, StepAnalysisState& s, const RequiredList* floating, int minimum);
int BasicReservationCheck(StepAnalysis& a, StepAnalysisState& s);
int BasicReservationCheck2(StepAnalysis& a, StepAnalysisState& s);
int BasicMachineResRequirementCheck(StepAnalysis& a, StepAnalysisState& s, const RequiredList* machine_requirements,
                                    int minimum);
int AdapterRequirementCheck1(StepAnalysis& a, StepAnalysisState& s);
int AdapterRequirementCheck2(StepAnalysis& a, StepAnalysisState& s);
int AdapterRequirementCheck3(StepAnalysis& a, StepAnalysisState& s);

// The step's requirements.
int StepHasSwitchRequirement(const VDQ_STEP* step);
int StepHasMultilinkRequirement(const VDQ_STEP* step);
int StepHas_css0_or_sn_single_Requirement(const VDQ_STEP* step);
// The node-level requirements, and the task-level ones split into the
// cluster's floating resources and the machines' own; null: none.
std::unique_ptr<RequiredList> CreateNodeConsResRequirements(const VDQ_STEP* step);
void CreateTaskConsResRequirements(const VDQ_STEP* step, const RequiredList* node_requirements,
                                   std::unique_ptr<RequiredList>* floating, std::unique_ptr<RequiredList>* machine);

// Per machine. A reservation test gives 1 (passes) or 0 with its line.
int MachinesReservationTest1(const VDQ_MACH_INFO* m, const VDQ_STEP* step, std::string* line);
int MachinesReservationTest2(const VDQ_MACH_INFO* m, const VDQ_STEP* step, std::string* line);
int MachinesReservationTest3(const VDQ_MACH_INFO* m, const VDQ_STEP* step, std::string* line);
int NetworkTypeNamesOK(const VDQ_MACH_INFO* m, const VDQ_STEP* step);
// 1 when the machine fails the node requirements, naming it in *text.
int MachineNodeResRequirementCheck(const VdMachine* m, const RequiredList* node_requirements, std::string* text);
// Nonzero when the machine meets the step's machine requirements for
// node j; 0 after writing its own line into `lines`.
int MachineResRequirementCheck(const VDQ_STEP* step, const VDQ_NODE* node, const VdMachine* m,
                               const RequiredList* machine_requirements, std::vector<CONSUM_RES*>* consumables,
                               LineList& lines);
// Tasks the machine's consumables allow; LLONG_MAX: no limit.
long long TaskCountMachineConsumRes(const RequiredList* task_requirements, std::vector<CONSUM_RES*>* consumables);
int TaskCountUserSpaceWindows(const VDQ_MACH_INFO* m, const REQ_SW_ADAPTER* adapter, int fabric);
int TaskCountUserSpaceMemory(const VDQ_MACH_INFO* m, const REQ_SW_ADAPTER* adapter, const VDQ_STEP* step,
                             int fabric);
int MachineIsConnectedToFabric(const VDQ_MACH_INFO* m, int fabric);
int MachineCanMeetNonUserSpaceSwitchRequirement(const VDQ_MACH_INFO* m, const REQ_SW_ADAPTER* adapter, int fabric);
int getSwitchAdapterType(const VDQ_MACH_INFO* m);

// The analysis over the switch fabrics of a step with a switch or
// multilink requirement (which no step has while adapters are not read).
void AnalyseOnFabrics(StepAnalysis& a, StepAnalysisState& s, const RequiredList* node_requirements,
                      const RequiredList* machine_requirements);

#endif
