// Attribute numbers of nodes, tasks, adapters, statuses, usages and
// credentials. The owner's name keeps the number 6001 that query clients
// ask for; the rest use blocks of their own, one per class, in the order
// of the class's field table (docs/data-model-tasks.md).
#ifndef VDAPI_MODEL_ATTRS_TASK_H
#define VDAPI_MODEL_ATTRS_TASK_H

#include "vdapi/model/types.h"

namespace vd {

enum TaskSpec : int {
  // Credential
  kSpecCredOwner = 6001,
  kSpecCredUid = 78001,
  kSpecCredGroup,
  kSpecCredGid,
  kSpecCredFlags,
  // Node
  kSpecNodeNumber = 78101,
  kSpecNodeName,
  kSpecNodeMinInstances,
  kSpecNodeMaxInstances,
  kSpecNodeRequirements,
  kSpecNodePreferences,
  kSpecNodeTaskCount,
  kSpecNodeInitiatorCount,
  kSpecNodeResources,
  kSpecNodeTasks,
  kSpecNodeMachineUsages,
  // NodeMachineUsage
  kSpecNmuMachine = 78201,
  kSpecNmuAdapterUsages,
  kSpecNmuCpus,
  // Task
  kSpecTaskNumber = 78301,
  kSpecTaskName,
  kSpecTaskParallelType,
  kSpecTaskNumTasks,
  kSpecTaskVars,
  kSpecTaskResources,
  kSpecTaskInstances,
  // TaskInstance
  kSpecTiId = 78401,
  kSpecTiState,
  kSpecTiMachine,
  kSpecTiAdapterUsages,
  kSpecTiCpus,
  // VdResourceReq
  kSpecResNumber = 78501,
  kSpecResName,
  kSpecResAmounts,
  kSpecResMplId,
  // AdapterReq (the key number first)
  kSpecAreqNumber = 78600,
  kSpecAreqName = 78601,
  kSpecAreqComm,
  kSpecAreqSharing,
  kSpecAreqSubsystem,
  kSpecAreqCommLevel,
  kSpecAreqInstances,
  kSpecAreqRcxtBlocks,
  // VdAdapter
  kSpecAdNumber = 78700,
  kSpecAdName = 78701,
  kSpecAdInterfaceName,
  kSpecAdInterfaceAddress,
  kSpecAdNetworkType,
  kSpecAdMultilink,
  kSpecAdMembers,
  kSpecAdState,          // up (1) or down (0)
  // VdSwitchAdapter
  kSpecSwLid = 78801,
  kSpecSwFabric,
  kSpecSwConnections,
  kSpecSwExclusive,      // the virtual spaces in exclusive use
  kSpecSwWindows,        // the window ids (VdWindowIds)
  kSpecSwCurrentSpace,
  kSpecSwRcxtBlocks,
  kSpecSwFreeRcxtBlocks,
  kSpecSwNetworkId,
  // AdapterUsage
  kSpecAuNumber = 78900,
  kSpecAuAdapter = 78901,
  kSpecAuProtocol,
  kSpecAuMode,
  kSpecAuWindow,
  kSpecAuRcxtBlocks,
  kSpecAuMemory,
  kSpecAuExclusive,
  // Status
  kSpecStState = 79001,
  kSpecStKeptState,
  kSpecStExitStatus,
  kSpecStStartTime,
  kSpecStMessages,
  kSpecStMessageFlag,
  kSpecStPurgeNotConfirmed,
  kSpecStDispatchUsage,
  // DispatchUsage
  kSpecDuStarter = 79101,
  kSpecDuStep,
  kSpecDuEvents,
  // EventUsage
  kSpecEvNumber = 79201,
  kSpecEvName,
  kSpecEvTime,
  kSpecEvStarter,
  kSpecEvStep,
  // CpuUsage
  kSpecCpuList = 79301,
};

// Type codes of the adapter family and of the event usage record, which
// the common table leaves open.
constexpr int kTypeVdAdapter = kTypeAdapterFirst;            // 127
constexpr int kTypeVdSwitchAdapter = kTypeAdapterFirst + 1;  // 128
constexpr int kTypeAdapterUsage = kTypeAdapterFirst + 2;     // 129
constexpr int kTypeEventUsage = 160;

}  // namespace vd

#endif
