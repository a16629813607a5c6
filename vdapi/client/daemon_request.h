// One plain request to a daemon: the connection, the transaction header
// and the request's body in one record; the caller then reads the answer
// on the returned connection. Shared by the query objects, the request
// calls and the command objects.
#ifndef VDAPI_CLIENT_DAEMON_REQUEST_H
#define VDAPI_CLIENT_DAEMON_REQUEST_H

#include <functional>
#include <memory>

#include "common/vector.h"
#include "vdapi/base/vd_string.h"
#include "vdapi/client/daemon_connection.h"
#include "vdapi/log/vd_error.h"

class CmdParms;
class Element;

namespace vd {

// The host a request to `daemon` goes to: `host` when given, else the
// central manager in use (kApiNegotiator) or this machine. "" when there
// is none.
string apiDaemonHost(int daemon, const char* host);
// The route destination (vd::DestKind) a request to `daemon` is for.
int apiDaemonDest(int daemon);

// Makes the record tell who asks: the real uid and its name, the time, the
// command code, and the verifier over them. 0, or -1 when munged cannot
// make the verifier (a receiver would refuse the record).
int signCmdParms(CmdParms& parms, int command);

// Connects to `daemon` on `host` (see apiDaemonHost) and sends `command`
// towards `dest` (vd::DestKind) with the body that `writeBody` writes
// (may be empty: a header alone), then ends the record. The connection
// with its stream switched to decoding, ready for the answer; null with
// *status (kQueryNoConnection or kQuerySendFailed) and a new VdError in
// *err (may be null).
std::unique_ptr<DaemonConnection> sendDaemonRequest(int daemon, const char* host, int command, int dest,
                                                    const std::function<int(VdStream&)>& writeBody, int* status,
                                                    VdError** err);

// A new error of severity 1 with `text` (no header).
VdError* apiError(const string& text);

// The request calls' results: failRequest puts a new error with `text`
// into *err (replacing one there; nothing when err is null) and returns
// `rc`; keepError hands `e` to the caller in the same way (deleting it
// when there is no place for it).
int failRequest(VdError** err, int rc, const string& text);
void keepError(VdError** err, VdError* e);
// The same, but `e` (or the new error) goes to the end of *err's chain and
// what is there stays first: a submission's notes and its job line are
// never replaced by a later failure.
int appendFailure(VdError** err, int rc, const string& text);
void appendError(VdError** err, VdError* e);
// Appends the names of a null-terminated list (may be null) to `into`.
void copyNameList(char** list, Vector<string>& into);

}  // namespace vd

#endif
