// The analysis's records of each machine's network adapters (switch
// adapters per fabric with their windows, multilink adapters, plain
// adapters) and the names an adapter requirement may use in this
// cluster: switch names, multilink names and plain network names. Built
// once per run; adapter names compare exactly.
#ifndef COMMANDS_ANALYSIS_ADAPTER_RECORDS_H
#define COMMANDS_ANALYSIS_ADAPTER_RECORDS_H

#include <string>
#include <vector>

#include "commands/analysis/analysis_tables.h"

// Per fabric 0 .. cluster_swf_count - 1, the machine's switch adapters;
// empty when it has none on any fabric.
std::vector<std::vector<MACH_SW_ADAPTER>> GetSwitchAdapterInfo(const StepAnalysis& a, VdMachine* m);
// Adds one adapter to the list of its fabric, or drops it (fabric or
// connection count outside the cluster's fabrics, a name already there).
void AddAdapterInfoToArrayVector_MACH_SW_ADAPTER(const StepAnalysis& a, VdSwitchAdapter* adapter,
                                                 std::vector<std::vector<MACH_SW_ADAPTER>>& lists);
std::vector<MACH_ADAPTER> GetMultilinkAdapterInfo(VdMachine* m);
std::vector<MACH_ADAPTER> GetNonSwitchAdapterInfo(VdMachine* m);
int MachineHasAggegateAdapter(VdMachine* m);
// The kind of the machine's first switch adapter: 94 when it counts rCxt
// blocks, else its sub-type; 37 without one.
int getSwitchAdapterType(const VDQ_MACH_INFO* m);

std::vector<std::string> GetClusterSwitchReqNames(const StepAnalysis& a);
std::vector<std::string> GetClusterMultilinkReqNames(const StepAnalysis& a);
std::vector<std::string> GetClusterNonSwitchReqNames(const StepAnalysis& a);
int IsASwitchRequirement(const StepAnalysis& a, const std::string& name);
int IsAMultilinkRequirement(const StepAnalysis& a, const std::string& name);
int IsANonSwitchRequirement(const StepAnalysis& a, const std::string& name);
// "csss" and "sn_all" need their resources on every fabric.
int IsAStripedRequirement(const std::string& name);

// The machines' adapter, connectivity and consumable records (driver
// steps 5a to 5c), once every cluster record exists.
void BuildMachineRecords(StepAnalysis& a);
// The name lists, the per-fabric host-list machines and the host-list
// resource totals (driver step 8), once the host list is known.
void BuildClusterLists(StepAnalysis& a);

#endif
