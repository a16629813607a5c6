// A request for another cluster: the command's side of the remote command
// road. The record goes as RemoteCmd (135) to an outbound queue daemon of
// this cluster, which passes it on; the answers come back to this
// command's ReturnListener as RemoteReturnCmd (136).
#ifndef VDAPI_CLIENT_REMOTE_REQUEST_H
#define VDAPI_CLIENT_REMOTE_REQUEST_H

#include <functional>

#include "vdapi/base/vd_string.h"
#include "vdapi/log/vd_error.h"

class CmdParms;
class ReturnData;

namespace vd {

class ReturnListener;

struct RemoteRequest {
  string cluster;          // the target cluster
  int queryOrigCmd = -1;   // for a query: the query's command code
  string targetHost;       // a host inside the target cluster, or ""
  // Information answers that come before the final one (may be empty).
  std::function<void(ReturnData&)> onInformation;
};

// Gives `parms` the route record of `request` (which it takes over): this
// cluster, the target, the listener's host, port and token, the query's
// code and the target host.
void addressRemoteRequest(CmdParms& parms, const RemoteRequest& request, const ReturnListener& listener);

// Fills `parms`' route record (this cluster, the target, this host, the
// listener's port and token), signs it and sends it; then waits for the
// final answer (REMOTE_CMD_TIMEOUT). kQueryOk with *answer (the caller
// frees it with vd::freeElement); otherwise kQueryNoConnection (no
// outbound queue daemon could take it), kQueryRefused (the queue daemon
// could not read it, or the cluster is not known) or kQueryNoAnswer (no
// final answer in time), with a new VdError in *err (may be null).
int sendRemoteRequest(CmdParms& parms, const RemoteRequest& request, ReturnData** answer, VdError** err);

}  // namespace vd

#endif
