// Initiators (task slots) per machine and class, and the checks of the
// class, group and user limits, of the machines' states and slots, of the
// execute directory and of the image's memory; the per-machine blocking
// records the blocking pseudo-assignment starts from.
#ifndef COMMANDS_ANALYSIS_INITIATOR_CHECKS_H
#define COMMANDS_ANALYSIS_INITIATOR_CHECKS_H

#include <string>

#include "commands/analysis/analysis_tables.h"

int ComputeConfigAvailableInitiators(StepAnalysis& a);
// The class record's configured or available initiators; 0 for a
// negative value, no record or a null machine.
int ConfiguredInitiatorsCount(const std::string& class_name, VDQ_MACH_INFO* m);
int AvailableInitiatorsCount(const std::string& class_name, VDQ_MACH_INFO* m);
// Entries of the active steps whose class, owner or group is the name.
int ActiveJobStepsOfClass(const StepAnalysis& a, const std::string& name);
int ActiveJobStepsOfUser(const StepAnalysis& a, const std::string& name);
int ActiveJobStepsOfGroup(const StepAnalysis& a, const std::string& name);

int MachineAvailabilityCheck(const StepAnalysis& a, const VDQ_STEP* step);
int ClassGroupUserCheck(StepAnalysis& a, StepAnalysisState& s);
int ExecDirectoryCheck(const StepAnalysis& a, const VDQ_STEP* step);
int ImageSizeCheck(const StepAnalysis& a, const VDQ_STEP* step);
// 1 the machine meets the step's image_size, 0 it does not, -1 null.
int ImageSizeRequirementIsOK(const VdMachine* m, const VDQ_STEP* step);
// True when the machine's execute directory holds the step's executables.
bool execDirectoryHolds(const VdMachine* m, const VDQ_STEP* step);
// The step's job is interactive.
bool stepIsInteractive(const VDQ_STEP* step);
// The machine's job-type text ("unknown" without a run policy).
std::string machineJobType(const VdMachine* m);

int CreateBlockingRecords(StepAnalysis& a, StepAnalysisState& s);
int Update_hostlist_fabricn_hostlist_machines(StepAnalysis& a);

// The initiators the step needs at least: vd::stepMinimumTasks of its
// source, 1 at least (what the central manager counts).
int MinRequiredInitiators(const VDQ_STEP* step);

#endif
