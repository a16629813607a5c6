/*
 * Ties each command code the queue daemon serves to a sender rule and a driver, and answers
 * questions about that table. Installation hands the drivers to the framework's CommandTable. When
 * a request arrives, its class's commandFilter() passes its code to scheddCommandFilter, which
 * finds the row and lets senderRuleAdmits judge the connection's peer by the row's rule. A missing
 * row, a missing peer or an unknown rule ends in refusal. The table is constant and the functions
 * keep no state, so they need no lock.
 */
#include "schedd/schedd_commands.h"

#include "common/command_driver.h"
#include "schedd/acct_update.h"
#include "schedd/admin_requests.h"
#include "schedd/api_requests.h"
#include "schedd/checkpoint_transactions.h"
#include "schedd/cm_order_transactions.h"
#include "schedd/history_request.h"
#include "schedd/job_modify.h"
#include "schedd/job_arrival_transactions.h"
#include "schedd/output_return.h"
#include "schedd/query_transaction.h"
#include "schedd/remote_dispatch.h"
#include "schedd/remote_mail.h"
#include "schedd/remote_move.h"
#include "schedd/remote_return.h"
#include "schedd/remote_road.h"
#include "schedd/remote_submission.h"
#include "schedd/remote_transfer.h"
#include "schedd/reservation_requests.h"
#include "schedd/reservation_transactions.h"
#include "schedd/simple_requests.h"
#include "schedd/starter_requests.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/framework/trans_action.h"

namespace {

using R = SenderRule;

// Lets a row name just its class: drive<QueryInboundTransaction>() becomes the plain function
// pointer that the run field holds. Rows such as JobStart 3 skip it and give a run function of
// their own.
template <class X>
constexpr CommandDriverFn drive() {
  // Taking the address instantiates the driver for X, so the header that defines X has to be among
  // the includes above.
  return &CommandDriver<X>::run;
}

// One row per code. The multicluster rows not served yet refuse every
// sender; a code another cluster's queue daemon sends admits only such a
// daemon (its body checks that the record's cluster is the sender's).
// ProtocolReset 36 and the log switches 111 and 112 are the master's,
// which sends them to every daemon of its machine.
const ScheddCommandRow kRows[] = {
    {2, "MachineFailure", "MachineFailureInboundTransaction", R::kCentralManager, runMachineFailure},
    {3, "JobStart", "JobStartInboundTransaction", R::kCentralManager, runJobStart},
    {4, "JobFlags", "JobFlagsInboundTransaction", R::kCentralManager, runJobFlags},
    {5, "JobPrio", "JobPrioInboundTransaction", R::kCentralManager, runJobPrio},
    {6, "JobRemove", "JobRemoveInboundTransaction", R::kCentralManager, runJobRemove},
    {25, "SendAllJobs", "SendAllJobsInboundTransaction", R::kCentralManager, drive<SendAllJobsInboundTransaction>()},
    {30, "GetJobid", "GetJobidInboundTransaction", R::kAnyUser, drive<GetJobidInboundTransaction>()},
    {31, "Query", "QueryInboundTransaction", R::kUserInBody, drive<QueryInboundTransaction>()},
    {34, "JobArrived", "JobArrivedInboundTransaction", R::kAnyUser, drive<JobArrivedInboundTransaction>()},
    {35, "JobModify", "JobModifyInboundTransaction", R::kCentralManager, drive<JobModifyInboundTransaction>()},
    {36, "ProtocolReset", "ScheddProtocolResetInbound", R::kLocalDaemon, drive<ScheddProtocolResetInbound>()},
    {45, "DrainSchedd", "DrainInboundTransaction", R::kLocalDaemon, drive<DrainInboundTransaction>()},
    {46, "ResumeSchedd", "ResumeInboundTransaction", R::kLocalDaemon, drive<ResumeInboundTransaction>()},
    {47, "FlushSchedd", "FlushInboundTransaction", R::kLocalDaemon, drive<FlushInboundTransaction>()},
    {49, "GetHistory", "GetHistoryInboundTransaction", R::kUserInBody, drive<GetHistoryInboundTransaction>()},
    {58, "CopyOutputFilesCmd", "CopyOutputFilesInboundTx", R::kRemoteClusterDaemon,
     drive<CopyOutputFilesInboundTx>()},
    {59, "SendExecutable", "SendExecutableInboundTransaction", R::kClusterDaemon,
     drive<SendExecutableInboundTransaction>()},
    {60, "AcctUpdate", "AcctUpdateInboundTransaction", R::kClusterDaemon, drive<AcctUpdateInboundTransaction>()},
    {63, "JobStatus", "StatusUpdateInboundTransaction", R::kClusterDaemon, runStatusUpdate},
    {65, "JobNotRun", "JobNotrunInboundTransaction", R::kCentralManager, runJobNotrun},
    {67, "CM_Notify", "CMnotifyInboundTransaction", R::kLocalDaemon, drive<CMnotifyInboundTransaction>()},
    {71, "Purge", "ControlInboundTransaction", R::kUserInBody, drive<ControlInboundTransaction>()},
    {72, "JobCheck", "JobCheckInboundTransaction", R::kUserInBody, drive<JobCheckInboundTransaction>()},
    {81, "SendCredentials", "SendCredentialsInboundTransaction", R::kClusterDaemon,
     drive<SendCredentialsInboundTransaction>()},
    {82, "DaemonInfo", "DaemonInfoInboundTransaction", R::kDaemonOrAdmin, drive<DaemonInfoInboundTransaction>()},
    {88, "SendJobStep", "SendJobStepInboundTransaction", R::kClusterDaemon,
     drive<SendJobStepInboundTransaction>()},
    {89, "CompleteJob", "CompleteJobInboundTransaction", R::kUserInBody, drive<CompleteJobInboundTransaction>()},
    {93, "CkptUpdate", "ScheddCkptUpdateInboundTransaction", R::kClusterDaemon,
     drive<ScheddCkptUpdateInboundTransaction>()},
    {94, "CkptOrder", "ScheddCkptOrderInboundTransaction", R::kUserInBody, drive<ScheddCkptOrderInboundTransaction>()},
    {95, "JobPreempt", "JobPreemptInboundTransaction", R::kCentralManager, runJobPreempt},
    {96, "JobResume", "JobResumeInboundTransaction", R::kCentralManager, runJobResume},
    {111, "LogsControl", "LogsControlInboundTransaction", R::kLocalDaemon, drive<LogsControlInboundTransaction>()},
    {112, "SavelogControl", "SavelogControlInboundTransaction", R::kLocalDaemon,
     drive<SavelogControlInboundTransaction>()},
    {113, "ControlAccounting", "ControlAccountingCommand", R::kLocalDaemon, drive<ControlAccountingCommand>()},
    {115, "SendJobObject", "SendJobObjectInboundTransaction", R::kClusterDaemon,
     drive<SendJobObjectInboundTransaction>()},
    {118, "EnableNegotiatorQueue", "EnableNegotiatorQueueInboundTransaction", R::kCentralManager,
     drive<EnableNegotiatorQueueInboundTransaction>()},
    {123, "MakeReservationCmd", "MakeReservationInboundTransaction", R::kAnyUser,
     drive<MakeReservationInboundTransaction>()},
    {124, "ChangeReservationCmd", "ChangeReservationInboundTransaction", R::kCentralManager,
     drive<ChangeReservationInboundTransaction>()},
    {125, "RemoveReservationCmd", "RemoveReservationInboundTransaction", R::kCentralManager,
     drive<RemoveReservationInboundTransaction>()},
    {126, "JobBindCmd", "JobBindInboundTransaction", R::kCentralManager, drive<JobBindInboundTransaction>()},
    {131, "SendAllReservationsCmd", "SendAllReservationsInboundTransaction", R::kCentralManager,
     drive<SendAllReservationsInboundTransaction>()},
    {133, "JobTerminate", "JobTerminateInboundTransaction", R::kCentralManager, runJobTerminate},
    {135, "RemoteCmd", "RemoteCmdInboundTransaction", R::kAnyUser, drive<RemoteCmdInboundTransaction>()},
    {136, "RemoteReturnCmd", "RemoteReturnInboundTransaction", R::kRemoteClusterDaemon,
     drive<RemoteReturnInboundTransaction>()},
    {137, "RemoteJobCmd", "RemoteJobInboundTransaction", R::kRemoteClusterDaemon,
     drive<RemoteJobInboundTransaction>()},
    {138, "ForwardRemoteJobCmd", "ForwardRemoteJobInboundTransaction", R::kClusterDaemon,
     drive<ForwardRemoteJobInboundTransaction>()},
    {139, "RemoteMailCmd", "RemoteMailInboundTransaction", R::kRemoteClusterDaemon,
     drive<RemoteMailInboundTransaction>()},
    {141, "QueryMClusterCmd", "QueryMClusterCmdInboundTransaction", R::kAnyUser,
     drive<QueryMClusterCmdInboundTransaction>()},
    {142, "ScheddRemoteCmd", "ScheddRemoteCmdInboundTransaction", R::kRemoteClusterDaemon,
     drive<ScheddRemoteCmdInboundTransaction>()},
    {143, "MoveJobCmd", "MoveJobInboundTransaction", R::kCentralManager, drive<MoveJobInboundTransaction>()},
    {144, "RemoveMovedJobCmd", "RemoveMovedJobInboundTransaction", R::kClusterDaemon,
     drive<RemoveMovedJobInboundTransaction>()},
    {145, "ControlReservationAccounting", "ControlReservationAccountingCommand", R::kLocalDaemon,
     drive<ControlReservationAccountingCommand>()},
    {146, "RemoteCkptUpdate", "ScheddRemoteCkptUpdateInboundTransaction", R::kClusterDaemon,
     drive<ScheddRemoteCkptUpdateInboundTransaction>()},
    {148, "RemoveDuplicateRemoteJobCmd", "RemoveDuplicateRemoteJobInboundTransaction", R::kCentralManager,
     drive<RemoveDuplicateRemoteJobInboundTransaction>()},
    {149, "ForwardMailCmd", "ForwardMailInboundTransaction", R::kClusterDaemon,
     drive<ForwardMailInboundTransaction>()},
    {152, "ClearJobQueueKeyCmd", "ClearJobQueueKeyInboundTransaction", R::kClusterDaemon,
     drive<ClearJobQueueKeyInboundTransaction>()},
};

}  // namespace

// The number is worked out from the array's size, so it follows when a row is added or taken away.
// `count` is written without a test and must not be null. The rows have static storage: the
// pointer stays good for the life of the program and is not the caller's to free.
const ScheddCommandRow* scheddCommandRows(int* count) {
  *count = static_cast<int>(sizeof kRows / sizeof kRows[0]);
  return kRows;
}

// Searches from the top, and the first match wins, so a code must have one row only. Code 124
// gives the ChangeReservationCmd row; 132 gives null, because this daemon sends that code and has
// no row for receiving it.
const ScheddCommandRow* scheddCommandRow(int code) {
  // The loop variable must stay a reference: its address is returned, and the address of a copy
  // would dangle as soon as the loop moved on.
  for (const ScheddCommandRow& row : kRows) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

// Passes on the code, name and driver but not the rule. A row's rule takes effect only when its
// inbound class calls scheddCommandFilter with the same number, as
// ChangeReservationInboundTransaction does with 124; with a different number the class would be
// judged by another row.
void installScheddCommands(CommandTable& table) {
  for (const ScheddCommandRow& row : kRows) {
    // A null driver is skipped here, so the row stays visible to scheddCommandRow without being
    // given to the framework.
    if (row.run) table.set(row.code, row.name, row.run);
  }
}

bool senderRuleAdmits(SenderRule rule, const vd::PeerIdentity* peer) {
  // Stands before the switch so that each rule starts from a proved peer. The null test has to
  // come first, as every case below dereferences the pointer.
  if (!peer || !peer->authenticated()) return false;
  // There is no default label, so a compiler that checks enum switches can point out a rule added
  // to SenderRule but not handled here.
  switch (rule) {
    case SenderRule::kCentralManager:
      return peer->isCentralManager();
    case SenderRule::kLocalDaemon:
      return peer->isLocalDaemon();
    case SenderRule::kAnyUser:
    // Shares the test of kAnyUser: the filter only establishes that the peer belongs to the
    // cluster. The two differ in what the command body owes. Purge 71 has this rule, so its
    // do_command() must still check the user's right, whereas GetJobid 30 has kAnyUser.
    case SenderRule::kUserInBody:
      return peer->in_cluster;
    case SenderRule::kClusterDaemon:
      return peer->isClusterDaemon();
    case SenderRule::kDaemonOrAdmin:
      // The administrator half also asks for in_cluster, so being an administrator does not
      // suffice for a peer from outside. The daemon half rests on isClusterDaemon() alone.
      return peer->isClusterDaemon() || (peer->in_cluster && peer->isVandrelAdministrator());
    case SenderRule::kRemoteClusterDaemon:
      // No in_cluster test here, since the expected peer belongs to another cluster; adding one
      // would shut out the senders of rows such as RemoteReturnCmd 136.
      return peer->isRemoteClusterDaemon();
    case SenderRule::kNobody:
      return false;
  }
  // Reached only by a value outside the enumerators, for instance one cast from an integer; it is
  // refused like kNobody.
  return false;
}

// The sense is turned round on the way out: senderRuleAdmits says true for yes, while the filter
// says 0 for yes. A caller that treated the result as a boolean would admit exactly the peers it
// should refuse.
int scheddCommandFilter(int code, const InboundTransAction& t) {
  const ScheddCommandRow* row = scheddCommandRow(code);
  // Groups as (row && admitted) ? 0 : 1, and the && keeps a null row from being dereferenced. For
  // code 124 and a proved peer that is not the central manager, the row is found, the rule says
  // false and the result is 1; code 132 has no row and gives 1 without the peer being examined.
  return row && senderRuleAdmits(row->rule, t.peer()) ? 0 : 1;
}

// Returns string literals, which the caller must not free. The text is for people only; decisions
// are made in senderRuleAdmits, so a new rule needs a case in both switches.
const char* senderRuleName(SenderRule rule) {
  switch (rule) {
    case SenderRule::kCentralManager:
      return "the central manager";
    case SenderRule::kLocalDaemon:
      return "a daemon of this machine";
    case SenderRule::kAnyUser:
      return "any user of the cluster";
    case SenderRule::kUserInBody:
      return "any user of the cluster; the body checks the right";
    case SenderRule::kClusterDaemon:
      return "a daemon of the cluster";
    case SenderRule::kDaemonOrAdmin:
      return "a daemon of the cluster or an administrator";
    case SenderRule::kRemoteClusterDaemon:
      return "a queue daemon of another cluster";
    case SenderRule::kNobody:
      return "nobody";
  }
  // A value outside the enumerators reads as "nobody", which matches its refusal in
  // senderRuleAdmits.
  return "nobody";
}
