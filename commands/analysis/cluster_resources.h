// The consumable resources the analysis knows of the cluster: its
// floating resources, each machine's resources named in the schedule-by
// list, their largest and summed amounts over the host-list machines, and
// the two checks of the driver against them (1 failed and reported, -1
// cannot decide, 0 passes). Resource names compare without case.
#ifndef COMMANDS_ANALYSIS_CLUSTER_RESOURCES_H
#define COMMANDS_ANALYSIS_CLUSTER_RESOURCES_H

#include <string>

#include "commands/analysis/analysis_tables.h"

// The machine's resources in the schedule-by list, each with its total
// and the rest of it that is not in use (0 when more is in use).
ConsumableList GetMachineConsumableResources(const StepAnalysis& a, VdMachine* m);
// Sets the host-list maxima and sums from the machines' consumables.
void TotalHostListConsumableResources(StepAnalysis& a);
// The cluster's floating resource of that name, or null.
const CONSUM_RES* is_a_floating_resource(const StepAnalysis& a, const std::string& name);

int FloatingResRequirementCheck(const StepAnalysis& a, const VDQ_STEP* step, const RequiredList* floating,
                                int minimum);
int BasicMachineResRequirementCheck(const StepAnalysis& a, const VDQ_STEP* step, const RequiredList* machine,
                                    int minimum);

#endif
