/*
 * Gives fixed answers for the consumable resource, adapter, fabric and reservation routines, so
 * that none of them stops a step or turns a machine away. The step-wide checks and the requirement
 * builders ignore their arguments and touch no shared state. AnalyseOnFabrics alone prints
 * something, the error diagnosis of the step it is handed.
 */
#include "commands/analysis/analysis_seam.h"

#include <climits>

#include "commands/analysis/step_checks.h"

// The checks answer "passes".
int GlobalNodeResRequirementCheck(StepAnalysis&, StepAnalysisState&, const RequiredList*) { return 0; }
int FloatingResRequirementCheck(StepAnalysis&, StepAnalysisState&, const RequiredList*, int) { return 0; }
int BasicReservationCheck(StepAnalysis&, StepAnalysisState&) { return 0; }
int BasicReservationCheck2(StepAnalysis&, StepAnalysisState&) { return 0; }
int BasicMachineResRequirementCheck(StepAnalysis&, StepAnalysisState&, const RequiredList*, int) { return 0; }
int AdapterRequirementCheck1(StepAnalysis&, StepAnalysisState&) { return 0; }
int AdapterRequirementCheck2(StepAnalysis&, StepAnalysisState&) { return 0; }
int AdapterRequirementCheck3(StepAnalysis&, StepAnalysisState&) { return 0; }

// The step asks for no adapter and no consumable.
int StepHasSwitchRequirement(const VDQ_STEP*) { return 0; }
int StepHasMultilinkRequirement(const VDQ_STEP*) { return 0; }
int StepHas_css0_or_sn_single_Requirement(const VDQ_STEP*) { return 0; }
std::unique_ptr<RequiredList> CreateNodeConsResRequirements(const VDQ_STEP*) { return nullptr; }
// Both outputs must point to real unique_ptrs, since they are written without a test. Resetting
// them also frees a list left there by an earlier call, so the caller sees null, meaning no
// requirement.
void CreateTaskConsResRequirements(const VDQ_STEP*, const RequiredList*, std::unique_ptr<RequiredList>* floating,
                                   std::unique_ptr<RequiredList>* machine) {
  floating->reset();
  machine->reset();
}

// Every machine qualifies.
int MachinesReservationTest1(const VDQ_MACH_INFO*, const VDQ_STEP*, std::string*) { return 1; }
int MachinesReservationTest2(const VDQ_MACH_INFO*, const VDQ_STEP*, std::string*) { return 1; }
int MachinesReservationTest3(const VDQ_MACH_INFO*, const VDQ_STEP*, std::string*) { return 1; }
int NetworkTypeNamesOK(const VDQ_MACH_INFO*, const VDQ_STEP*) { return 1; }
// The sense is turned round here: 0 lets the machine through, while the routines around it say so
// with 1.
int MachineNodeResRequirementCheck(const VdMachine*, const RequiredList*, std::string*) { return 0; }
int MachineResRequirementCheck(const VDQ_STEP*, const VDQ_NODE*, const VdMachine*, const RequiredList*,
                               std::vector<CONSUM_RES*>*, LineList&) {
  return 1;
}
// The largest value of the type stands for no limit, so it drops out when a caller takes the
// minimum of several counts; adding to it would overflow.
long long TaskCountMachineConsumRes(const RequiredList*, std::vector<CONSUM_RES*>*) { return LLONG_MAX; }
int TaskCountUserSpaceWindows(const VDQ_MACH_INFO*, const REQ_SW_ADAPTER*, int) { return INT_MAX; }
int TaskCountUserSpaceMemory(const VDQ_MACH_INFO*, const REQ_SW_ADAPTER*, const VDQ_STEP*, int) { return INT_MAX; }
int MachineIsConnectedToFabric(const VDQ_MACH_INFO*, int) { return 1; }
int MachineCanMeetNonUserSpaceSwitchRequirement(const VDQ_MACH_INFO*, const REQ_SW_ADAPTER*, int) { return 1; }
// kNoSwitchAdapter: a machine without switch adapters.
int getSwitchAdapterType(const VDQ_MACH_INFO*) { return 37; }

// s.step must be set before the call, as it is the one field read.
void AnalyseOnFabrics(StepAnalysis&, StepAnalysisState& s, const RequiredList*, const RequiredList*) {
  // No step has a switch requirement until adapters are read.
  ShowErrorDiag(s.step);
}
