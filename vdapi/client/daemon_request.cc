/*
 * Carries one request from a command to a daemon and builds the errors that request calls report.
 * sendDaemonRequest resolves host and port, connects, writes header and body as one record and
 * returns the connection ready for reading. The error helpers take ownership of the VdError they
 * are given: it ends up in the caller's chain or is deleted.
 */
#include "vdapi/client/daemon_request.h"

#include <unistd.h>

#include <ctime>

#include "vdapi/auth/cmd_verifier.h"
#include "vdapi/base/text.h"
#include "vdapi/client/api_process.h"
#include "vdapi/client/query_status.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/route_word.h"

namespace vd {

string apiDaemonHost(int daemon, const char* host) {
  if (host != nullptr && *host != '\0') return string(host);
  ApiProcess* process = ensureApiProcess();
  if (process == nullptr) return string();
  if (daemon == kApiNegotiator) return process->centralManager();
  return process->hostName();
}

// The fields are filled in before enCryptData makes the verifier; one changed afterwards would no
// longer match it.
int signCmdParms(CmdParms& parms, int command) {
  parms.setCommand(command);
  parms.setUid(static_cast<int>(getuid()));
  parms.userName() = get_userid();
  parms.setRequestTime(i64toi32(static_cast<long long>(time(nullptr))));
  return enCryptData(&parms, parms.verifier());
}

int apiDaemonDest(int daemon) {
  switch (daemon) {
    case kApiStartd:
      return kDestMachineDaemon;
    case kApiSchedd:
      return kDestQueueDaemon;
  }
  // Any value other than the two above is addressed to the central manager.
  return kDestCentralManager;
}

VdError* apiError(const string& text) { return new VdError(1, D_ALWAYS | D_NOHEADER, "%s", text.c_str()); }

int failRequest(VdError** err, int rc, const string& text) {
  keepError(err, apiError(text));
  return rc;
}

void keepError(VdError** err, VdError* e) {
  if (err != nullptr) {
    // *err must be null or a live error, since it is deleted before being replaced, along with
    // whatever it owns.
    delete *err;
    *err = e;
  } else {
    delete e;
  }
}

int appendFailure(VdError** err, int rc, const string& text) {
  appendError(err, apiError(text));
  return rc;
}

void appendError(VdError** err, VdError* e) {
  if (e == nullptr) return;
  if (err == nullptr) {
    delete e;
    return;
  }
  if (*err == nullptr) {
    *err = e;
    return;
  }
  // Walks to the end of the chain: with A caused by B in *err, adding C gives A, B, C. If `e` has
  // causes of its own, they come along behind it.
  VdError* last = *err;
  while (last->cause() != nullptr) last = last->cause();
  last->setCause(e);
}

void copyNameList(char** list, Vector<string>& into) {
  for (int i = 0; list != nullptr && list[i] != nullptr; ++i) into.insert(string(list[i]));
}

std::unique_ptr<DaemonConnection> sendDaemonRequest(int daemon, const char* host, int command, int dest,
                                                    const std::function<int(VdStream&)>& writeBody, int* status,
                                                    VdError** err) {
  // Every failure leaves through here, so *status is set whenever null is returned. `status` must
  // not be null, and *err is overwritten without being freed, unlike in keepError.
  auto fail = [&](int code, const string& text) {
    *status = code;
    if (err != nullptr) *err = apiError(text);
    return std::unique_ptr<DaemonConnection>();
  };
  string name = apiDaemonHost(daemon, host);
  int port = apiDaemonPort(daemon);
  if (name.empty()) return fail(kQueryNoConnection, string("No daemon host is configured for the request.\n"));
  if (port <= 0) return fail(kQueryNoConnection, string::format("No port is configured for daemon %d.\n", daemon));
  // Recorded before connecting, so the name is kept even when the manager cannot be reached, and a
  // host given by the caller is recorded too.
  if (daemon == kApiNegotiator && ApiProcess::theApiProcess != nullptr) {
    ApiProcess::theApiProcess->setLastCentralManager(name);
  }
  string why;
  std::unique_ptr<DaemonConnection> c = DaemonConnection::open(name.c_str(), port, connectTimeout(), &why);
  if (!c) return fail(kQueryNoConnection, string::format("Cannot reach %s: %s.\n", name.c_str(), why.c_str()));
  VdStream& s = c->stream();
  // The order is that of the record: header, body, end. An empty writeBody skips the body; one
  // that returns 0 stops the request before the record is ended.
  if (!c->beginTransaction(command, dest) || (writeBody && !writeBody(s)) || !s.endofrecord(1)) {
    return fail(kQuerySendFailed, string::format("Cannot send the request to %s port %d.\n", name.c_str(), port));
  }
  s.decode();
  *status = kQueryOk;
  return c;
}

}  // namespace vd
