// Type codes of the data model: the `sub_type()` of every element, and the
// code in front of an element on the wire, by which a decoder creates the
// object. Codes below 101 are fixed by the protocol; the project's own
// classes take 101 upward in the order of the data-model table
// (docs/data-model.md), and a code once given never changes. The adapter
// family's members (127-129) are named in vdapi/model/attrs_task.h.
#ifndef VDAPI_MODEL_TYPES_H
#define VDAPI_MODEL_TYPES_H

// An attribute number of a context (the attribute numbers' enumeration
// converts to it).
typedef int VD_Specification;

enum VdType : int {
  kTypeMachine = 6,            // VdMachine
  kTypeCancelParms = 15,       // VdCancelParms
  kTypeContext = 17,           // Context, and type() of every context
  kTypeCredential = 18,
  kTypeFloat = 21,             // double element
  kTypeInt64 = 22,             // 64-bit integer element
  kTypeIntVector = 23,
  kTypeStringVector = 24,
  kTypeElementVector = 25,
  kTypeHoldParms = 28,         // VdHoldParms
  kTypeInteger = 29,
  kTypeJob = 30,
  kTypeNode = 36,
  kTypeNoSwitchAdapter = 37,  // no class: the switch-adapter kind of a machine without one
  kTypePrioParms = 42,         // VdPrioParms
  kTypeQueryParms = 43,
  kTypeStep = 50,
  kTypeStepPart = 52,          // sent only to the machine of index 0
  kTypeString = 55,
  kTypeTask = 56,
  kTypeAdapter = 66,
  kTypeSwitchAdapter = 67,
  kTypeSwitchAdapterNoFabric = 70,
  kTypeCkptParms = 83,
  kTypeCkptUpdateData = 84,
  kTypeModifyParms = 86,       // VdModifyParms
  kTypeRcxtSwitchAdapter = 94,
  kTypeAggregateAdapter = 95,
  kTypeReservation = 100,
  kTypeStepVars = 101,
  kTypeTaskVars = 102,
  kTypeTaskInstance = 103,
  kTypeAdapterReq = 104,
  kTypeStatus = 105,
  kTypeDispatchUsage = 106,
  kTypeRusage = 107,
  kTypeClusterInfo = 108,
  kTypeClusterFile = 109,
  kTypeLimit = 110,            // VdLimit
  kTypeResourceReq = 111,      // VdResourceReq
  kTypeNodeMachineUsage = 112,
  kTypeStepList = 113,
  kTypeRemoteCmdParms = 114,
  kTypeReturnData = 115,       // first of the answer records, 115-123
  kTypeQJobReturnData = 116,
  kTypeQMclusterReturnData = 117,
  kTypeQclusterReturnData = 118,
  kTypeQmachineReturnData = 119,
  kTypeQclassReturnData = 120,
  kTypeQskReturnData = 121,
  kTypeModifyReturnData = 122,
  kTypeCkptReturnData = 123,
  kTypeCluster = 124,          // VdCluster
  kTypeMCluster = 125,         // VdMCluster
  kTypeClass = 126,            // VdClass
  kTypeAdapterFirst = 127,     // the adapter family, 127-129
  kTypeSkFirst = 130,          // the Sky Loom family, 130-137
  kTypeCtlParms = 138,
  kTypeMakeReservationParms = 139,  // VdMakeReservationParms
  kTypeContextList = 140,
  kTypeScheddPerfData = 141,
  // Classes that travel but had no code in the first list take 142 upward.
  kTypeZrmStat = 142,          // a step's workload statistics on a machine
  kTypeMachineUsage = 143,
  kTypeCpuUsage = 144,
  kTypeResource = 145,         // VdResource, a machine's consumable resource
  kTypeRunpolicy = 146,        // VdRunpolicy
  kTypeRunclass = 147,         // VdRunclass
  kTypeSwitchTable = 148,      // VdSwitchTable
  kTypeWindowIds = 149,        // VdWindowIds
  kTypeStepScheduleResult = 150,
  kTypeSize3D = 151,
  kTypeFavoruserParms = 152,   // VdFavoruserParms
  kTypeFavorjobParms = 153,    // VdFavorjobParms
  kTypeFloatingResource = 154, // a cluster's floating resource
  kTypeClassResource = 155,    // a class's resource requirement
  kTypeBindParms = 156,        // VdBindParms, binding steps to a reservation
  kTypeCpuManager = 157,       // a machine's CPUs and MCMs
  kTypeMcm = 158,              // VdMcm, one MCM of a machine
  kTypeMoveJobParms = 159,     // VdMoveJobParms, a job move to its home queue daemon
  // 160: the event usage record (vd::kTypeEventUsage, vdapi/model/attrs_task.h).
  kTypeMoveReturnData = 161,   // the answer to a job's move between clusters
};

// Members of the ranged families, in their fixed order.
enum VdTypeFamilyMember : int {
  kTypeSkMachine = kTypeSkFirst,  // 130
  kTypeSkBP = 131,
  kTypeSkNodeCard = 132,
  kTypeSkSwitch = 133,
  kTypeSkPortConnection = 134,
  kTypeSkWire = 135,
  kTypeSkPartition = 136,
  kTypeSkReserved = 137,          // kept free for the family
};

#endif
