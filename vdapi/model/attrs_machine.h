// Attribute numbers of machines, clusters, reservations, classes and the
// command records. Each class has a block of its own (docs/data-model.md);
// a number once given never changes meaning.
#ifndef VDAPI_MODEL_ATTRS_MACHINE_H
#define VDAPI_MODEL_ATTRS_MACHINE_H

#include "vdapi/model/types.h"

namespace vd {

// Values are written out one by one, unlike TaskSpec, where many follow from the line before; a
// new name can thus stand next to its relatives without renumbering those after it. It needs an
// unused number of its block, and a gap between two names is not always unused, since some names
// stand for a range. The enum is unscoped: its names lie directly in vd, so they must differ from
// those of TaskSpec, and the values convert to int by themselves.
enum MachineSpec : int {
  // VdMachine, 81001-81099.
  kSpecMachineName = 81001,
  kSpecMachineArch = 81002,
  kSpecMachineOpsys = 81003,
  kSpecMachineOperatingSystem = 81004,
  kSpecMachineCpus = 81005,
  kSpecMachineCustomMetric = 81006,
  kSpecMachineDisk = 81007,
  kSpecMachineRealMemory = 81008,
  kSpecMachineTotalRealMemory = 81009,
  kSpecMachineFreeRealMemory = 81010,
  kSpecMachineSwapSpace = 81011,
  kSpecMachineLargePageSize = 81012,
  kSpecMachineLargePageCount = 81013,
  kSpecMachineLargePageFree = 81014,
  kSpecMachineLargePageRealMemory = 81015,
  kSpecMachineTmp = 81016,
  kSpecMachineLoadAvg = 81017,
  kSpecMachineSpeed = 81018,
  kSpecMachinePagesFreed = 81019,
  kSpecMachinePagesPagedIn = 81020,
  kSpecMachinePagesPagedOut = 81021,
  kSpecMachinePagesScanned = 81022,
  kSpecMachineSubnet = 81023,
  kSpecMachineMasterNodeExclusive = 81024,
  kSpecMachineHierarchicalDelay = 81025,
  kSpecMachineKeyboardIdle = 81026,
  kSpecMachineStartdState = 81027,
  kSpecMachineStartdRunning = 81028,
  kSpecMachineStartdConfigTime = 81029,
  kSpecMachineStartdMicrosecTime = 81030,
  kSpecMachineStartdEnteredState = 81031,
  kSpecMachineStartdVersion = 81032,
  kSpecMachineStartdCkptVersion = 81033,
  kSpecMachineMaxStarters = 81034,
  kSpecMachineFeatures = 81035,
  kSpecMachinePools = 81036,
  kSpecMachineSteps = 81037,
  kSpecMachineReservations = 81038,
  kSpecMachineScheddState = 81039,
  kSpecMachineScheddFigures = 81040,  // the figures as one int vector
  kSpecMachineResources = 81041,
  kSpecMachineRunPolicy = 81042,
  kSpecMachineStartdFlag = 81043,
  kSpecMachineAdapters = 81044,
  kSpecMachineWords = 81045,  // VdMachine::Word, one int vector
  kSpecMachineCpuManager = 81046,
  // Last number in use for machines, so the next is 81048. The kSpecMachineStartd names lie at
  // 81027-81033, 81043 and 81047, so a range test from first to last would take in others.
  kSpecMachineStartdStartTime = 81047,

  // Reservation, 82001-82099.
  kSpecReservationId = 82001,
  kSpecReservationStart = 82002,
  kSpecReservationDuration = 82003,
  kSpecReservationNodes = 82004,
  kSpecReservationSteps = 82005,
  kSpecReservationShared = 82006,
  kSpecReservationRemoveOnIdle = 82007,
  kSpecReservationState = 82008,
  kSpecReservationOwner = 82009,
  kSpecReservationGroup = 82010,
  kSpecReservationCreated = 82011,
  kSpecReservationModifiedBy = 82012,
  kSpecReservationModified = 82013,
  kSpecReservationUsers = 82014,
  kSpecReservationGroups = 82015,
  kSpecReservationNumber = 82016,
  kSpecReservationHost = 82017,
  kSpecReservationUpdateCount = 82018,
  // The reservation block goes on at 82020.
  kSpecReservationActualEnd = 82019,

  // VdClass, 83001-83099 (the limit pairs as one int64 vector).
  kSpecClassName = 83001,
  kSpecClassPriority = 83002,
  // List i, counted from 0 to 4, has the number 83003 + i. The numbers 83004 to 83007 have no
  // enumerator of their own and must not be given to anything else.
  kSpecClassUserLists = 83003,    // a string vector per list: 83003-83007
  kSpecClassNqs = 83008,
  kSpecClassNqsSubmit = 83009,
  kSpecClassNqsQuery = 83010,
  kSpecClassMaxProcessors = 83011,
  kSpecClassMaxJobs = 83012,
  kSpecClassResourceNames = 83013,
  kSpecClassResourceAmounts = 83014,
  kSpecClassComment = 83015,
  kSpecClassCkptDir = 83016,
  // Eighteen numbers from 83017 end at 83034, which is why the next name stands at 83035; 83018 to
  // 83034 are taken although no enumerator shows it.
  kSpecClassLimits = 83017,       // the eighteen limit values, 83017-83034
  kSpecClassNice = 83035,
  kSpecClassFreeSlots = 83036,
  kSpecClassMaxSlots = 83037,
  kSpecClassConstraints = 83038,
  kSpecClassExecutionFactor = 83039,
  kSpecClassMaxTotalTasks = 83040,
  kSpecClassPreemptClass = 83041,
  kSpecClassStartClass = 83042,
  kSpecClassMaxProtoInstances = 83043,

  // Command records of the CmdParms family, 85001-85099.
  kSpecCmdUsers = 85001,
  kSpecCmdHosts = 85002,
  kSpecCmdSteps = 85003,
  kSpecCmdJobs = 85004,
  kSpecCmdText = 85005,
  kSpecCmdHoldType = 85006,
  kSpecCmdPrioType = 85007,
  kSpecCmdPrioValue = 85008,
  kSpecCmdFavorType = 85009,
  kSpecCmdModifyWords = 85010,
  kSpecCmdModifyValues = 85011,
  kSpecCmdModifyTexts = 85012,
  kSpecCmdCtlOp = 85013,
  kSpecCmdCtlUser = 85014,
  kSpecCmdCtlUid = 85015,
  kSpecCmdCtlClasses = 85016,
  // The kSpecCmdRes names come in two runs, 85017-85022 and 85027-85034, with control and bind
  // numbers between them, so the prefix does not mean one unbroken range.
  kSpecCmdResMethod = 85017,
  kSpecCmdResStepId = 85018,
  kSpecCmdResNumber = 85019,
  kSpecCmdResHost = 85020,
  kSpecCmdResAdmin = 85021,
  kSpecCmdResUser = 85022,
  kSpecCmdCtlMachines = 85023,
  kSpecCmdCtlEvent = 85024,
  kSpecCmdBindId = 85025,
  kSpecCmdBindUnbind = 85026,
  kSpecCmdResStartTime = 85027,
  kSpecCmdResDuration = 85028,
  kSpecCmdResNodeCount = 85029,
  kSpecCmdResHosts = 85030,
  kSpecCmdResMode = 85031,
  kSpecCmdResUsers = 85032,
  kSpecCmdResGroups = 85033,
  kSpecCmdResGroup = 85034,
  kSpecCmdMoveJobId = 85035,
  // Last number in use for command records; the next is 85037.
  kSpecCmdMoveCluster = 85036,

  // ScheddPerfData, 86001: the sixteen ints as one int vector.
  kSpecScheddPerfValues = 86001,

  // ClusterFile, 87001-87002.
  kSpecClusterFileLocal = 87001,
  // Higher up, 87201 to 87213 belong to CkptUpdateData, whose table writes them as plain literals,
  // so this enum alone does not show that they are taken.
  kSpecClusterFileRemote = 87002,
};

}  // namespace vd

#endif
