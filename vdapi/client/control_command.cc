#include "vdapi/client/control_command.h"

#include <cstdlib>

#include "vdapi/client/api_process.h"
#include "vdapi/client/daemon_request.h"
#include "vdapi/client/query_status.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/route_word.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/queue/outbound_connection.h"

ControlCommand::ControlCommand(const char* program) : program_(program) { ApiProcess::create(1); }

int ControlCommand::sendTransaction(CtlParms* parms, const char* host) {
  vd::setLastReport(nullptr);
  if (parms == nullptr) return -1;
  if (vd::signCmdParms(*parms, vd::kCmdPurge) != 0) {
    vd::setLastReport(vd::apiError(string("Cannot reach the munge daemon to sign the request.\n")));
    return -1;
  }
  string target = host != nullptr && *host != '\0' ? string(host) : ApiProcess::theApiProcess->hostName();
  int port = atoi(param("MASTER_STREAM_PORT").c_str());
  string why;
  std::unique_ptr<vd::OutboundConnection> c =
      vd::OutboundConnection::open(target.c_str(), port, vd::connectTimeout(), &why);
  if (!c) {
    vd::setLastReport(vd::apiError(string::format("Cannot reach the master on %s: %s.\n", target.c_str(), why.c_str())));
    return -1;
  }
  Element* body = parms;
  VdStream& s = c->stream();
  // A master is no model destination: the word selects no fields beyond
  // the record's own.
  if (!c->beginTransaction(vd::kCmdPurge, vd::routeWord(vd::kWriterLibraryClient, vd::kDestNone, vd::kCmdPurge)) ||
      !s.route(body) || !s.endofrecord(1)) {
    vd::setLastReport(vd::apiError(string::format("Cannot send the request to the master on %s.\n", target.c_str())));
    return -1;
  }
  int answer = -1;
  if (!vd::receiveAck(s, answer)) {
    vd::setLastReport(vd::apiError(string::format("The master on %s did not answer.\n", target.c_str())));
    return -1;
  }
  return answer;
}
