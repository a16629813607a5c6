// The end of the analysis of a step with a switch or multilink
// requirement: the pseudo-assignment fabric by fabric, then, for a
// striped requirement on a cluster with aggregate adapters, the striped
// pass over every fabric, and the report that ends the step.
#ifndef COMMANDS_ANALYSIS_FABRIC_ANALYSIS_H
#define COMMANDS_ANALYSIS_FABRIC_ANALYSIS_H

#include "commands/analysis/analysis_tables.h"

void AnalyseOnFabrics(StepAnalysis& a, StepAnalysisState& s, const RequiredList* node_requirements,
                      const RequiredList* machine_requirements);

#endif
