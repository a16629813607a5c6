// The placement of a step that passed every check, as the scheduler
// would try it: machine by machine, then node types to machines, or the
// tasks of a blocking step in blocks. Nothing is printed: the lines go to
// the step's buffers for the reports. 1 the step can be placed, 0 it
// cannot, -1 cannot decide.
#ifndef COMMANDS_ANALYSIS_PSEUDO_ASSIGN_H
#define COMMANDS_ANALYSIS_PSEUDO_ASSIGN_H

#include "commands/analysis/adapter_checks.h"
#include "commands/analysis/analysis_tables.h"

int PseudoAssignNonBlockingStep(StepAnalysis& a, StepAnalysisState& s, int fabric,
                                const RequiredList* node_requirements, const RequiredList* machine_requirements,
                                const MachineTable* machines, const REQ_SW_ADAPTER* adapter);
int PseudoAssignBlockingStep(StepAnalysis& a, StepAnalysisState& s, int fabric, const RequiredList* node_requirements,
                             const RequiredList* machine_requirements, const MachineTable* machines,
                             const REQ_SW_ADAPTER* adapter);

// Set bits of the node's machine set; clears in b's set the first n set
// bits of a's; larger initiator need first (a stable order for equals).
int count_available_machine(const NodeAnalysis& node);
void remove_assigned_machines(const NodeAnalysis& a, NodeAnalysis& b, int n);
bool Comp_VDQ_NODE(const std::unique_ptr<VDQ_NODE>& a, const std::unique_ptr<VDQ_NODE>& b);

#endif
