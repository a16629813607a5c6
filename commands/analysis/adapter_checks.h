// A step's adapter requirements: their tallies, the three checks of the
// driver (1 failed and reported, 0 passes, -1 bad input), and the tests
// of one machine's adapters on one fabric that the pseudo-assignment
// asks. A count of INT_MAX is no limit. Instance counts and products are
// summed in 64 bits and held at INT_MAX; a requirement of `instances=max`
// (or of none) counts as one instance, as the central manager counts it.
#ifndef COMMANDS_ANALYSIS_ADAPTER_CHECKS_H
#define COMMANDS_ANALYSIS_ADAPTER_CHECKS_H

#include "commands/analysis/analysis_tables.h"

// The step's switch and multilink requirements tallied: user-space
// instances at 6 x striped + 3 x not shared + level (0 low, 1 average,
// 2 high), the IP flags, and the rCxt blocks one task needs.
struct REQ_SW_ADAPTER_INFO {
  int us_instances[12] = {};
  int ip_required = 0;
  int ip_not_shared = 0;
  int striped_ip_required = 0;
  int striped_ip_not_shared = 0;
  int rcxt_total = 0;
};

// What one task asks of a fabric's adapters.
struct REQ_SW_ADAPTER {
  int shared_instances[3] = {};
  int not_shared_instances[3] = {};
  int total_instances = 0;
  int ip_required = 0;
  int ip_not_shared = 0;
  int rcxt_total = 0;
};

int StepHasSwitchRequirement(const StepAnalysis& a, const VDQ_STEP* step);
int StepHasMultilinkRequirement(const StepAnalysis& a, const VDQ_STEP* step);
int StepHas_css0_or_sn_single_Requirement(const VDQ_STEP* step);
int IsANotSharedAdapterRequirement(const VDQ_ADAPTER_REQ* req);

int ComputeSwitchRequirements(const StepAnalysis& a, const VDQ_STEP* step, REQ_SW_ADAPTER_INFO* info);
int ComputeNonStripedAdapterRequirements(const REQ_SW_ADAPTER_INFO* info, REQ_SW_ADAPTER* req);
int ComputeStripedAdapterRequirements(const REQ_SW_ADAPTER_INFO* info, REQ_SW_ADAPTER* req);
int StepHasStripedAdapterReq(const REQ_SW_ADAPTER_INFO* info);

// Every name is known to the cluster (603).
int AdapterRequirementCheck1(const StepAnalysis& a, const VDQ_STEP* step);
// User-space mode is asked only of switch names (274, 275).
int AdapterRequirementCheck2(const StepAnalysis& a, const VDQ_STEP* step);
// The fabrics' windows (and on a cluster with aggregate adapters their
// rCxt blocks) serve the step's minimum number of tasks.
int AdapterRequirementCheck3(const StepAnalysis& a, const VDQ_STEP* step);

// 1 some usable switch adapter of the machine on f serves an IP switch
// requirement (one in no other use when it is not shared), 0 none, -1
// null record or f outside the fabrics; 1 for a null request.
int MachineCanMeetNonUserSpaceSwitchRequirement(const StepAnalysis& a, const VDQ_MACH_INFO* m,
                                                const REQ_SW_ADAPTER* req, int f);
// Tasks the machine's free windows, and its free rCxt blocks, on f serve.
int TaskCountUserSpaceWindows(const StepAnalysis& a, const VDQ_MACH_INFO* m, const REQ_SW_ADAPTER* req, int f);
int TaskCountUserSpaceMemory(const StepAnalysis& a, const VDQ_MACH_INFO* m, const REQ_SW_ADAPTER* req,
                             const VDQ_STEP* step, int f);
// 1 the machine has an adapter that is up for every requirement that is
// not a switch requirement, 0 not, -1 null argument.
int NetworkTypeNamesOK(const StepAnalysis& a, const VDQ_MACH_INFO* m, const VDQ_STEP* step);

#endif
