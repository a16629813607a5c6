/*
 * Sends a signed request to another cluster through a queue daemon of this one and waits for the
 * result on a listener of its own. The listener must be open first, because its host, port and
 * nonce go into the route record, which is filled in before signing. The connection to the queue
 * daemon carries the request and its acknowledgement; the answer arrives at the listener.
 */
#include "vdapi/client/remote_request.h"

#include "vdapi/client/cluster_list.h"
#include "vdapi/client/daemon_request.h"
#include "vdapi/client/query_status.h"
#include "vdapi/client/return_listener.h"
#include "vdapi/config/cluster_routing.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/remote_cmd_parms.h"
#include "vdapi/model/return_data.h"
#include "vdapi/model/route_word.h"
#include "vdapi/net/command_codes.h"

namespace vd {
namespace {

// The error object is made only when the caller has a place for it; with a null err the text is
// dropped and only the status remains.
int fail(VdError** err, int status, const string& text) {
  if (err != nullptr) *err = apiError(text);
  return status;
}

}  // namespace

void addressRemoteRequest(CmdParms& parms, const RemoteRequest& request, const ReturnListener& listener) {
  auto* route = new RemoteCmdParms();
  route->origClusterName() = localClusterName();
  route->remoteClusterName() = request.cluster;
  route->origHostName() = listener.host();
  route->setSocketPort(listener.port());
  route->returnNonce() = listener.nonce();
  route->setQueryOrigCmd(request.queryOrigCmd);
  route->targetHostName() = request.targetHost;
  parms.setRemoteCmdParms(route);
}

// `answer` must not be null: it is cleared at once, so it holds null on the early failures.
int sendRemoteRequest(CmdParms& parms, const RemoteRequest& request, ReturnData** answer, VdError** err) {
  *answer = nullptr;
  SimpleVector<string> schedds(0, 4);
  int code = getLocalOutboundScheddList(request.cluster, schedds);
  if (code != 0) return fail(err, kQueryRefused, outboundListError(code, request.cluster));
  string why;
  std::unique_ptr<ReturnListener> listener = ReturnListener::open(&why);
  if (!listener) return fail(err, kQueryNoConnection, why + ".\n");

  addressRemoteRequest(parms, request, *listener);
  if (signCmdParms(parms, kCmdRemoteCmd) != 0) {
    return fail(err, kQueryNoConnection, string("Cannot reach the munge daemon to sign the request.\n"));
  }

  bool sent = false;
  string failures;
  // The same signed record is offered to the outbound queue daemons in list order, and the first
  // acknowledgement of 0 ends the search, so no second daemon is given the request. Each failure
  // adds its text: if two daemons fail, the report holds both reasons. A daemon that refuses
  // counts like one that cannot be reached, and the status is kQueryNoConnection for both.
  for (int i = 0; i < schedds.size() && !sent; ++i) {
    int status = kQueryOk;
    VdError* e = nullptr;
    Element* body = &parms;
    std::unique_ptr<DaemonConnection> c = sendDaemonRequest(
        kApiSchedd, schedds[i].c_str(), kCmdRemoteCmd, kDestQueueDaemon,
        [&](VdStream& s) { return s.route(body); }, &status, &e);
    if (c) {
      // Starting at -1 makes a missing acknowledgement read the same as an answer of -1; other
      // values than 0 are reported as a refusal.
      int ack = -1;
      if (receiveAck(c->stream(), ack) && ack == 0) {
        sent = true;
        break;
      }
      delete e;
      e = apiError(ack == -1 ? string::format("The queue daemon on %s could not read the request.\n", schedds[i].c_str())
                             : string::format("The queue daemon on %s did not take the request.\n", schedds[i].c_str()));
    }
    if (e != nullptr) {
      failures += e->text();
      delete e;
    }
  }
  if (!sent) return fail(err, kQueryNoConnection, failures);

  int timeout = remoteCommandTimeout();
  if (!listener->wait(timeout, answer, request.onInformation)) {
    return fail(err, kQueryNoAnswer,
                string::format("No answer came back from cluster \"%s\" within %d seconds.\n", request.cluster.c_str(),
                               timeout));
  }
  return kQueryOk;
}

}  // namespace vd
