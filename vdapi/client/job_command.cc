/*
 * Sends the job control commands and turns each answer into 1, -1 or 0. A signed record goes to a
 * daemon of this cluster through sendRequest, while sendRemoteCommand goes through
 * sendRemoteRequest unless the named cluster is the local one. Both roads clear the last report
 * first and leave a failure's text there for vd_error. The subclasses mainly supply the command
 * code, which is used for signing as well as sending.
 */
#include "vdapi/client/job_command.h"

#include "vdapi/client/api_process.h"
#include "vdapi/client/daemon_request.h"
#include "vdapi/client/query_status.h"
#include "vdapi/client/remote_request.h"
#include "vdapi/config/cluster_routing.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/element.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/model/return_data.h"
#include "vdapi/model/route_word.h"
#include "vdapi/net/command_codes.h"

namespace {

// FlushMachines: the forced cancel's request to the central manager.
constexpr int kFlushMachines = vd::kCmdFlushMachines;

// The answer word as the commands read it.
int outcome(int answer) {
  // Folds the remaining words into 0, so an answer of 5 or -3 reads as "not sent".
  if (answer == 1) return 1;
  if (answer == -1) return -1;
  return 0;
}

}  // namespace

VdJobCommand::VdJobCommand(const char* program) : program_(program), process_(ApiProcess::create(1)) {}

int VdJobCommand::verifyConfig() { return vd::currentConfig() ? 0 : -1; }

int VdJobCommand::sendTransaction(CmdParms* parms, int daemon, const char* host) {
  vd::setLastReport(nullptr);
  if (parms == nullptr) return 0;
  // Signing comes before connecting, so a request that cannot be signed opens no connection.
  if (vd::signCmdParms(*parms, command()) != 0) {
    vd::setLastReport(vd::apiError(string("Cannot reach the munge daemon to sign the request.\n")));
    return 0;
  }
  return sendRequest(command(), parms, daemon, host);
}

// Leaves the last report alone unless the send or the read fails, so callers clear it first. The
// body is written inside sendDaemonRequest, before this returns, which lets callers pass an
// element on their stack.
int VdJobCommand::sendRequest(int code, Element* body, int daemon, const char* host) {
  int status = vd::kQueryOk;
  VdError* err = nullptr;
  std::unique_ptr<vd::DaemonConnection> c = vd::sendDaemonRequest(
      daemon, host, code, vd::apiDaemonDest(daemon), [&](VdStream& s) { return s.route(body); }, &status, &err);
  if (!c) {
    vd::setLastReport(err);
    return 0;
  }
  int answer = 0;
  if (!vd::receiveAck(c->stream(), answer)) {
    vd::setLastReport(vd::apiError(string("The central manager did not answer the request.\n")));
    return 0;
  }
  return outcome(answer);
}

int VdJobCommand::sendRemoteCommand(CmdParms* parms, const char* cluster) {
  vd::setLastReport(nullptr);
  if (parms == nullptr || cluster == nullptr) return 0;
  // The local cluster's own name is a request of this cluster: the remote
  // road refuses it, as VD_CLUSTER_LIST counts it local.
  if (isThisMyLocalCluster(string(cluster))) return sendTransaction(parms, vd::kApiNegotiator, nullptr);
  vd::RemoteRequest request;
  request.cluster = cluster;
  string texts;
  request.onInformation = [&](ReturnData& r) { texts += r.messages(); };
  ReturnData* answer = nullptr;
  VdError* err = nullptr;
  // The local road hands the code to signCmdParms; here the record itself must carry it before it
  // is sent.
  parms->setCommand(command());
  int rc = vd::sendRemoteRequest(*parms, request, &answer, &err);
  // Runs before the result is looked at, so the caller's record is left without its remote part on
  // success and failure alike.
  parms->setRemoteCmdParms(nullptr);
  if (rc != vd::kQueryOk) {
    vd::setLastReport(err);
    return 0;
  }
  texts += answer->messages();
  int result = outcome(answer->rc());
  // Texts of a successful command are reported too, with severity 0 instead of 1, so a report
  // alone does not mean failure.
  if (!texts.empty()) vd::setLastReport(new VdError(result == 1 ? 0 : 1, D_ALWAYS | D_NOHEADER, "%s", texts.c_str()));
  vd::freeElement(answer);
  return result;
}

int VdCancelCommand::command() const { return vd::kCmdCancel; }

int VdCancelCommand::sendTransaction(Vector<string>& hosts) {
  vd::setLastReport(nullptr);
  if (hosts.size() == 0) {
    vd::setLastReport(vd::apiError(string("No machine is named for the forced cancel.\n")));
    return 0;
  }
  // The central manager checks the administrator by the connection's
  // proved identity; the list carries no record of its own.
  StringVectorElement list;
  for (int i = 0; i < hosts.size(); ++i) list.append(hosts[i]);
  return sendRequest(kFlushMachines, &list, vd::kApiNegotiator, nullptr);
}
int VdHoldCommand::command() const { return vd::kCmdHold; }
int VdPrioCommand::command() const { return vd::kCmdPrio; }
int VdFavoruserCommand::command() const { return vd::kCmdFavorUser; }
int VdFavorjobCommand::command() const { return vd::kCmdFavorJob; }
