#include "vdapi/client/job_command.h"

#include "vdapi/client/api_process.h"
#include "vdapi/client/daemon_request.h"
#include "vdapi/client/query_status.h"
#include "vdapi/client/remote_request.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/element.h"
#include "vdapi/model/return_data.h"
#include "vdapi/model/route_word.h"
#include "vdapi/net/command_codes.h"

namespace {

// The answer word as the commands read it.
int outcome(int answer) {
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
  if (vd::signCmdParms(*parms, command()) != 0) {
    vd::setLastReport(vd::apiError(string("Cannot reach the munge daemon to sign the request.\n")));
    return 0;
  }
  int status = vd::kQueryOk;
  VdError* err = nullptr;
  Element* body = parms;
  std::unique_ptr<vd::DaemonConnection> c = vd::sendDaemonRequest(
      daemon, host, command(), vd::apiDaemonDest(daemon), [&](VdStream& s) { return s.route(body); }, &status, &err);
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
  vd::RemoteRequest request;
  request.cluster = cluster;
  string texts;
  request.onInformation = [&](ReturnData& r) { texts += r.messages(); };
  ReturnData* answer = nullptr;
  VdError* err = nullptr;
  parms->setCommand(command());
  int rc = vd::sendRemoteRequest(*parms, request, &answer, &err);
  parms->setRemoteCmdParms(nullptr);
  if (rc != vd::kQueryOk) {
    vd::setLastReport(err);
    return 0;
  }
  texts += answer->messages();
  int result = outcome(answer->rc());
  if (!texts.empty()) vd::setLastReport(new VdError(result == 1 ? 0 : 1, D_ALWAYS | D_NOHEADER, "%s", texts.c_str()));
  vd::freeElement(answer);
  return result;
}

int VdCancelCommand::command() const { return vd::kCmdCancel; }
int VdHoldCommand::command() const { return vd::kCmdHold; }
int VdPrioCommand::command() const { return vd::kCmdPrio; }
int VdFavoruserCommand::command() const { return vd::kCmdFavorUser; }
int VdFavorjobCommand::command() const { return vd::kCmdFavorJob; }
