// The checks that re-evaluate a step's own expressions and the central
// manager's verdicts: requirements, START, START_CLASS, max_total_tasks,
// the negotiator flags and the limit of steps under enforced consumable
// resources; the short reports of steps that are not analysed further;
// and the two preemption tests of the per-machine passes. Each check
// gives 1 (failed, reported), -1 (cannot decide, nothing printed) or 0.
#ifndef COMMANDS_ANALYSIS_STEP_CHECKS_H
#define COMMANDS_ANALYSIS_STEP_CHECKS_H

#include <memory>
#include <string>

#include "commands/analysis/analysis_tables.h"

struct EXPR;

void ShowNonWaitingDiag(const VDQ_STEP* step);
void ShowErrorDiag(const VDQ_STEP* step);
void ShowDeferredDiag(const VDQ_STEP* step);

int NegotiatorFlagCheck(const StepAnalysis& a, const VDQ_STEP* step);
int StartExprCheck(const StepAnalysis& a, const VDQ_STEP* step);
int StartClassCheck(const StepAnalysis& a, const VDQ_STEP* step);
// 1 the class's START_CLASS rules hold on the machine (or it has none),
// 0 they do not, -1 without the gang or backfill scheduler or for an
// empty class or a null machine.
int EvalStartClassExpr(const StepAnalysis& a, const std::string& class_name, const VDQ_MACH_INFO* m);
int MaxTotalTasksChecks(StepAnalysis& a, StepAnalysisState& s);
// The step's requirements expression (its first node's, after the sort),
// scanned; null when it does not scan.
std::shared_ptr<EXPR> CreateStepRequirementExpr(const VDQ_STEP* step);
int SerialStepRequirementCheck(const StepAnalysis& a, StepAnalysisState& s);
int ParallelStepRequirementCheck(const StepAnalysis& a, StepAnalysisState& s);
int PVM3StepRequirementCheck(const StepAnalysis& a, StepAnalysisState& s);
int CheckMachineForZRMLimit(const StepAnalysis& a, const VDQ_STEP* step);
int MachineHasNotSharedRunningTask(const StepAnalysis& a, const std::string& class_name, const VDQ_MACH_INFO* m);
int MachineHasActiveStepsAfterPreemption(const StepAnalysis& a, const std::string& class_name,
                                         const VDQ_MACH_INFO* m);

// Whether the machine runs more steps under enforced consumable resources
// than the confinement allows (63). The control groups that confine steps
// here hold any number of steps, so no machine is marked as enforcing
// such a limit and the answer is false.
bool machineAtEnforcedStepLimit(const VdMachine* m);

// The step's requirements (over the step and the machine) or the
// machine's START (for the step) evaluated with the quiet printer: 1 true
// or could not be evaluated, 0 false.
int requirementsHold(const StepAnalysis& a, const StepAnalysisState& s, const VdMachine* m);
int startHolds(const StepAnalysis& a, const VDQ_STEP* step, const VDQ_MACH_INFO* m);

#endif
