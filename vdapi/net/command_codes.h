// The command codes of every program, one table: a code opens each
// transaction (the transaction header's first word) and indexes a daemon's
// command table of kCommandTableSize slots. The names are the ones the
// daemons log and their command tables hold. A code may mean different
// requests at different receivers (71 is Purge at the queue daemon and
// Control at the master); commandName gives the queue daemon's name where
// it has one. The codes 160-172 are this system's own, for requests that
// had none. Codes not listed are unused.
#ifndef VDAPI_NET_COMMAND_CODES_H
#define VDAPI_NET_COMMAND_CODES_H

namespace vd {

// The size of every command table; a header code outside 1..255 closes
// the connection.
constexpr int kCommandTableSize = 256;

enum CommandCode : int {
  kCmdEndConnection = 0,  // not a command: ends the connection
  kCmdMachineFailure = 2,
  kCmdJobStart = 3,
  kCmdJobFlags = 4,
  kCmdJobPrio = 5,
  kCmdJobRemove = 6,
  kCmdJobArrivedCM = 7,  // a queue daemon's job to the central manager
  kCmdStepDispatched = 8,
  kCmdStepReport9 = 9,
  kCmdStepComplete = 10,
  kCmdStepRejected = 11,
  kCmdStepReport12 = 12,
  kCmdGetActiveSchedds = 14,
  kCmdGetScheddList = 15,
  kCmdStartdPurge = 16,
  kCmdRmStartdFiles = 17,
  kCmdQueryCluster = 18,
  kCmdSendVdMachine = 19,
  kCmdResetCM = 22,
  kCmdScheddShutdown = 24,
  kCmdSendAllJobs = 25,
  kCmdXEvent = 28,
  kCmdJexEvent = 29,
  kCmdGetJobid = 30,
  kCmdQuery = 31,
  kCmdQueryMachines = 32,
  kCmdJobArrived = 34,
  kCmdJobModify = 35,  // also ExtendWallClockLimits to a machine daemon
  kCmdProtocolReset = 36,
  kCmdPrio = 38,
  kCmdCancel = 39,
  kCmdHold = 40,  // ScheddHold from a queue daemon
  kCmdDrainSchedd = 45,
  kCmdResumeSchedd = 46,
  kCmdFlushSchedd = 47,
  kCmdSuspend = 48,
  kCmdGetHistory = 49,
  kCmdRequestSchedType = 51,
  kCmdStartdRemove = 53,
  kCmdVerifyJob = 55,
  kCmdStartdVacate = 56,
  kCmdCopyOutputFiles = 58,
  kCmdSendExecutable = 59,  // GetExecutable as the starter sends it
  kCmdAcctUpdate = 60,
  kCmdAcctEvent = 61,
  kCmdJobStatus = 63,  // StarterStatus from a starter
  kCmdInitiateExecutable = 64,
  kCmdJobNotRun = 65,
  kCmdCMtimeout = 66,
  kCmdCMNotify = 67,
  kCmdCMheartbeat = 68,
  kCmdCMrequest = 69,
  kCmdCMretiring = 70,
  kCmdPurge = 71,  // Control at the master
  kCmdJobCheck = 72,
  kCmdPing = 75,
  kCmdJobLimit = 78,  // to a starter: a step limit reached or changed
  kCmdSendCredentials = 81,  // GetCredentials as the starter sends it
  kCmdDaemonInfo = 82,
  kCmdDrainClass = 85,
  kCmdResumeClass = 86,
  kCmdStartupFailure = 87,
  kCmdSendJobStep = 88,
  kCmdCompleteJob = 89,
  kCmdSwitchTableFailure = 92,
  kCmdCkptUpdate = 93,
  kCmdCkptOrder = 94,
  kCmdJobPreempt = 95,  // StartdPreempt to a machine daemon
  kCmdJobResume = 96,   // StartdResume to a machine daemon
  kCmdStepReport98 = 98,
  kCmdStepReport99 = 99,
  kCmdHierarchicalFailure = 102,
  kCmdHierarchicalMessage = 103,
  kCmdLogsControl = 111,
  kCmdSavelogControl = 112,
  kCmdControlAccounting = 113,
  kCmdStepReport114 = 114,
  kCmdSendJobObject = 115,
  kCmdMasterTaskStarted = 116,
  kCmdUserTasksTerminated = 117,
  kCmdEnableNegotiatorQueue = 118,
  kCmdQueryClasses = 119,
  kCmdDisableSavelog = 121,
  kCmdTaskInstancePidsUpdate = 122,
  kCmdMakeReservation = 123,
  kCmdChangeReservationCM = 124,
  kCmdRemoveReservationCM = 125,
  kCmdJobBind = 126,
  kCmdJobStepCmd = 128,
  kCmdAvailableStarter = 129,
  kCmdSendAllReservations = 131,
  kCmdReservationSync = 132,
  kCmdJobTerminate = 133,
  kCmdRemoteCmd = 135,
  kCmdRemoteReturn = 136,
  kCmdRemoteJob = 137,
  kCmdForwardRemoteJob = 138,
  kCmdRemoteMail = 139,
  kCmdQueryMCluster = 141,
  kCmdScheddRemoteCmd = 142,
  kCmdMoveJob = 143,
  kCmdRemoveMovedJob = 144,
  kCmdControlReservationAccounting = 145,
  kCmdRemoteCkptUpdate = 146,
  kCmdRemoveDuplicateRemoteJob = 148,
  kCmdForwardMail = 149,
  kCmdQuerySkyloom = 150,
  kCmdSkJobInfo = 151,  // to a starter: a Sky Loom step's partition and id
  kCmdClearJobQueueKey = 152,
  kCmdFavorUser = 160,
  kCmdFavorJob = 161,
  kCmdPreemptJobs = 162,
  kCmdMoveJobRequest = 163,
  kCmdRunScheduler = 164,
  kCmdChangeReservation = 165,
  kCmdRemoveReservation = 166,
  kCmdBindReservation = 167,
  kCmdQueryReservations = 168,  // reservation query, at the central manager
  kCmdFlushMachines = 169,      // the forced cancel's flush of the step's machines
  kCmdStartdUpdate = 170,       // the machine daemon's report to the central manager
  kCmdStartdShutdown = 171,     // the machine daemon ends
  kCmdQueryZrmStat = 172,       // a step's workload statistics, at its machine daemon
};

struct CommandName {
  int code;
  const char* name;
};

// Every named code, ascending.
inline constexpr CommandName kCommandNames[] = {
    {2, "MachineFailure"}, {3, "JobStart"}, {4, "JobFlags"}, {5, "JobPrio"}, {6, "JobRemove"},
    {7, "JobArrived"}, {8, "JobStatus"}, {10, "CMCompletion"}, {11, "CMReject"},
    {14, "GetActiveSchedds"}, {15, "GetScheddList"}, {17, "RmStartdFiles"}, {19, "SendVdMachine"},
    {22, "ResetCM"}, {24, "ScheddShutdown"}, {25, "SendAllJobs"}, {28, "XEvent"}, {29, "JexEvent"},
    {30, "GetJobid"}, {31, "Query"}, {34, "JobArrived"}, {35, "JobModify"}, {36, "ProtocolReset"},
    {40, "ScheddHold"}, {45, "DrainSchedd"}, {46, "ResumeSchedd"}, {47, "FlushSchedd"}, {48, "Suspend"},
    {49, "GetHistory"}, {51, "RequestSchedType"}, {53, "StartdRemove"}, {55, "VerifyJob"},
    {56, "StartdVacate"}, {58, "CopyOutputFilesCmd"}, {59, "SendExecutable"}, {60, "AcctUpdate"}, {61, "AcctEvent"},
    {63, "JobStatus"}, {64, "InitiateExecutable"}, {65, "JobNotRun"}, {66, "CMtimeout"},
    {67, "CM_Notify"}, {68, "CMheartbeat"}, {69, "CMrequest"}, {70, "CMretiring"}, {71, "Purge"}, {72, "JobCheck"},
    {75, "Ping"}, {78, "JobLimit"}, {81, "SendCredentials"}, {82, "DaemonInfo"}, {85, "DrainClass"}, {86, "ResumeClass"},
    {87, "StartupFailure"}, {88, "SendJobStep"}, {89, "CompleteJob"}, {92, "SwitchTableFailure"},
    {93, "CkptUpdate"}, {94, "CkptOrder"}, {95, "JobPreempt"}, {96, "JobResume"},
    {102, "HierarchicalFailure"}, {103, "HierarchicalMessage"}, {113, "ControlAccounting"},
    {115, "SendJobObject"}, {116, "MasterTaskStarted"}, {117, "UserTasksTerminated"},
    {118, "EnableNegotiatorQueue"}, {121, "DisableSavelog"}, {122, "TaskInstancePidsUpdateCmd"},
    {123, "MakeReservationCmd"}, {124, "ChangeReservationCmd"}, {125, "RemoveReservationCmd"},
    {126, "JobBindCmd"}, {128, "JobStepCmd"}, {129, "AvailableStarter"},
    {131, "SendAllReservationsCmd"}, {132, "ReservationSync"}, {133, "JobTerminate"},
    {135, "RemoteCmd"}, {136, "RemoteReturnCmd"}, {137, "RemoteJobCmd"}, {138, "ForwardRemoteJobCmd"},
    {139, "RemoteMailCmd"}, {141, "QueryMClusterCmd"}, {142, "ScheddRemoteCmd"}, {143, "MoveJobCmd"},
    {144, "RemoveMovedJobCmd"}, {145, "ControlReservationAccounting"}, {146, "RemoteCkptUpdate"},
    {148, "RemoveDuplicateRemoteJobCmd"}, {149, "ForwardMailCmd"}, {151, "SkJobInfoCmd"}, {152, "ClearJobQueueKeyCmd"},
    {160, "FavorUser"}, {161, "FavorJob"}, {162, "PreemptJobs"}, {163, "MoveJob"},
    {164, "RunScheduler"}, {165, "ChangeReservation"}, {166, "RemoveReservation"},
    {167, "BindReservation"}, {168, "QueryReservations"}, {169, "FlushMachines"},
    {170, "StartdUpdate"}, {171, "StartdShutdown"}, {172, "QueryZrmStat"},
};

// The name of `code` (the queue daemon's where codes are shared), or null
// for a code without one.
constexpr const char* commandName(int code) {
  for (const CommandName& c : kCommandNames) {
    if (c.code == code) return c.name;
  }
  return nullptr;
}

}  // namespace vd

#endif
