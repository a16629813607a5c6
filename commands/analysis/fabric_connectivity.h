// Which switch fabrics the machines are connected to (live: a connection
// is up) or configured for (static: whatever the connections' states),
// the cluster's fabric count, and the host-list machines of each fabric.
// A connectivity vector is indexed by fabric number, 1 connected, as long
// as the fabrics the machine's adapters speak of.
#ifndef COMMANDS_ANALYSIS_FABRIC_CONNECTIVITY_H
#define COMMANDS_ANALYSIS_FABRIC_CONNECTIVITY_H

#include <vector>

#include "commands/analysis/analysis_tables.h"

std::vector<int> VDQDS_MachineConnectivity(const StepAnalysis& a, VdMachine* m);
std::vector<int> VDQDS_MachineStaticConnectivity(const StepAnalysis& a, VdMachine* m);
// The element-wise "or" into global_static_machine_connectivity.
void Update_global_static_machine_connectivity(StepAnalysis& a, const std::vector<int>& v);
// Sets real_swf_count and effective_swf_count and the per-fabric lists of
// host-list machines (copies with their own index).
void GetHostListConnectivityInfo(StepAnalysis& a);
// 1 the machine is connected to fabric f, 0 not, -1 null record or f < 0.
int MachineIsConnectedToFabric(const VDQ_MACH_INFO* m, int f);
// The simple banner and 680 or 681: a striped requirement meets fabric f,
// to which no machine is connected.
void Show_No_Connection_To_Fabric(const StepAnalysis& a, const VDQ_STEP* step, int f);

#endif
