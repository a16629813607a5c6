#include "schedd/schedd_commands.h"

#include "schedd/cm_order_transactions.h"

namespace {

const ScheddCommandRow kRows[] = {
    {2, "MachineFailure", nullptr},
    {3, "JobStart", runJobStart},
    {4, "JobFlags", runJobFlags},
    {5, "JobPrio", runJobPrio},
    {6, "JobRemove", runJobRemove},
    {25, "SendAllJobs", nullptr},
    {30, "GetJobid", nullptr},
    {31, "Query", nullptr},
    {34, "JobArrived", nullptr},
    {35, "JobModify", nullptr},
    {45, "DrainSchedd", nullptr},
    {46, "ResumeSchedd", nullptr},
    {47, "FlushSchedd", nullptr},
    {49, "GetHistory", nullptr},
    {58, "CopyOutputFilesCmd", nullptr},
    {59, "SendExecutable", nullptr},
    {60, "AcctUpdate", nullptr},
    {63, "JobStatus", runStatusUpdate},
    {65, "JobNotRun", runJobNotrun},
    {67, "CM_Notify", nullptr},
    {71, "Purge", nullptr},
    {72, "JobCheck", nullptr},
    {81, "SendCredentials", nullptr},
    {82, "DaemonInfo", nullptr},
    {88, "SendJobStep", nullptr},
    {89, "CompleteJob", nullptr},
    {93, "CkptUpdate", nullptr},
    {94, "CkptOrder", nullptr},
    {95, "JobPreempt", runJobPreempt},
    {96, "JobResume", runJobResume},
    {113, "ControlAccounting", nullptr},
    {115, "SendJobObject", nullptr},
    {118, "EnableNegotiatorQueue", nullptr},
    {123, "MakeReservationCmd", nullptr},
    {124, "ChangeReservationCmd", nullptr},
    {125, "RemoveReservationCmd", nullptr},
    {126, "JobBindCmd", nullptr},
    {131, "SendAllReservationsCmd", nullptr},
    {133, "JobTerminate", nullptr},
    {135, "RemoteCmd", nullptr},
    {136, "RemoteReturnCmd", nullptr},
    {137, "RemoteJobCmd", nullptr},
    {138, "ForwardRemoteJobCmd", nullptr},
    {139, "RemoteMailCmd", nullptr},
    {141, "QueryMClusterCmd", nullptr},
    {142, "ScheddRemoteCmd", nullptr},
    {143, "MoveJobCmd", nullptr},
    {144, "RemoveMovedJobCmd", nullptr},
    {145, "ControlReservationAccounting", nullptr},
    {146, "RemoteCkptUpdate", nullptr},
    {148, "RemoveDuplicateRemoteJobCmd", nullptr},
    {149, "ForwardMailCmd", nullptr},
    {152, "ClearJobQueueKeyCmd", nullptr},
};

}  // namespace

const ScheddCommandRow* scheddCommandRows(int* count) {
  *count = static_cast<int>(sizeof kRows / sizeof kRows[0]);
  return kRows;
}

void installScheddCommands(CommandTable& table) {
  for (const ScheddCommandRow& row : kRows) table.set(row.code, row.name, row.run);
}
