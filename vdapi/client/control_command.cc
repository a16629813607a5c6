/*
 * Sends an administrator's signed control record to a master or a queue daemon, and offers the
 * checks a command can run beforehand. Both sendTransaction forms go through exchange, which
 * signs, connects, writes one record and reads one answer, leaving the reason for a failure in the
 * last report. They differ in how they translate that answer for the caller. Only the form with a
 * daemon argument touches status_, and only on a refusal; clearStatus resets it.
 */
#include "vdapi/client/control_command.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "vdapi/client/api_process.h"
#include "vdapi/client/daemon_request.h"
#include "vdapi/client/query_status.h"
#include "vdapi/config/admin_file.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/route_word.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/queue/outbound_connection.h"

namespace {

// Blanks and commas both separate and runs of them count as one, so "root, op" gives two words and
// a blank text gives none.
std::vector<string> words(const string& text) {
  std::vector<string> out;
  const char* p = text.c_str();
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    const char* s = p;
    while (*p && *p != ' ' && *p != '\t' && *p != ',') ++p;
    if (p > s) out.push_back(string(s, static_cast<int>(p - s)));
  }
  return out;
}

// One signed record under 71 to `port` on `target`; the answer in
// *answer. False (the report set) when it did not arrive.
bool exchange(CtlParms* parms, const string& target, int port, int dest, int* answer) {
  // Cleared first, so that a report found afterwards belongs to this request and not to an earlier
  // one.
  vd::setLastReport(nullptr);
  // Signing comes before connecting: without munged there is no point in opening a connection.
  if (vd::signCmdParms(*parms, vd::kCmdPurge) != 0) {
    vd::setLastReport(vd::apiError(string("Cannot reach the munge daemon to sign the request.\n")));
    return false;
  }
  string why;
  std::unique_ptr<vd::OutboundConnection> c =
      vd::OutboundConnection::open(target.c_str(), port, vd::connectTimeout(), &why);
  if (!c) {
    vd::setLastReport(vd::apiError(string::format("Cannot reach %s on port %d: %s.\n", target.c_str(), port, why.c_str())));
    return false;
  }
  Element* body = parms;
  VdStream& s = c->stream();
  bool begun = c->beginTransaction(vd::kCmdPurge, vd::routeWord(vd::kWriterLibraryClient, dest, vd::kCmdPurge));
  // A master is no model destination, and destination 0 selects no
  // fields: the record travels under the word that selects them all, as
  // the master reads it.
  if (dest == vd::kDestNone) s.setRouteWord(0);
  if (!begun || !s.route(body) || !s.endofrecord(1)) {
    vd::setLastReport(vd::apiError(string::format("Cannot send the request to %s.\n", target.c_str())));
    return false;
  }
  if (!vd::receiveAck(s, *answer)) {
    vd::setLastReport(vd::apiError(string::format("%s did not answer.\n", target.c_str())));
    return false;
  }
  // The answer is already in hand, so a failure to send this closing record does not change the
  // result.
  if (c->beginTransaction(vd::kCmdEndConnection, 0)) s.endofrecord(1);
  return true;
}

// Needs the process object, which the ControlCommand constructor has made. An empty host counts as
// none.
string targetOf(const char* host) {
  return host != nullptr && *host != '\0' ? string(host) : ApiProcess::theApiProcess->hostName();
}

}  // namespace

ControlCommand::ControlCommand(const char* program) : program_(program) { ApiProcess::create(1); }

int ControlCommand::sendTransaction(CtlParms* parms, const char* host) {
  if (parms == nullptr) return -1;
  int answer = -1;
  // A -1 from here and a -1 answered by the master look alike to the caller; the last report is
  // set only in the first case.
  if (!exchange(parms, targetOf(host), atoi(param("MASTER_STREAM_PORT").c_str()), vd::kDestNone, &answer)) return -1;
  return answer;
}

int ControlCommand::sendTransaction(CtlParms* parms, int daemon, const char* host) {
  if (parms == nullptr) return 0;
  // Every value other than kMaster is handled as the queue daemon.
  bool master = daemon == kMaster;
  int port = atoi(param(master ? "MASTER_STREAM_PORT" : "SCHEDD_STREAM_PORT").c_str());
  int answer = 0;
  if (!exchange(parms, targetOf(host), port, master ? vd::kDestNone : vd::kDestQueueDaemon, &answer)) return 0;
  // The two daemons mean different things by the same number: an answer of 0 becomes 1 (done) from
  // a master but stays 0 (not done) from a queue daemon.
  if (master) {
    if (answer == 0) return 1;
    if (answer == -1) status_ = -3;
    return 0;
  }
  // A queue daemon answers a purge only after its checks: 1 purged.
  if (answer == 1) return 1;
  if (answer == -3) status_ = -3;
  return 0;
}

int ControlCommand::verifyConfig() {
  if (!vd::currentConfig()) return -1;
  std::vector<string> admins = words(param("VANDL_ADMIN"));
  // Tested before the uid, so even root gets -2 while the administrator list is empty.
  if (admins.empty()) return -2;
  uid_t uid = getuid();
  if (uid == 0) return 0;
  struct passwd pw{};
  struct passwd* found = nullptr;
  // Holds the texts that `pw` points to, pw_name among them, so it must live until the comparison
  // below is over.
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof(buf), &found) != 0 || found == nullptr) return -3;
  for (const string& a : admins) {
    if (a == pw.pw_name) return 0;
  }
  return -3;
}

// `parms` must not be null. The loop goes on after an unknown class, so that one run names them
// all.
int ControlCommand::verifyClasses(CtlParms* parms, int flag, const char* host) {
  (void)flag;
  (void)host;
  if (!vd::currentConfig()) return -1;
  Vector<string>& classes = parms->classList();
  if (classes.size() == 0) return -2;
  int ok = 1;
  for (int i = 0; i < classes.size(); ++i) {
    VdConfig* s = VdConfig::find_stanza(classes[i], vd::kClassStanza);
    if (s) {
      // Only the stanza's existence matters here, so the reference that came with it is released
      // at once.
      s->rel_ref(nullptr);
      continue;
    }
    dprintfx(D_ALWAYS | D_NOHEADER, "%s: The class %s is not defined in the configuration.\n", program_.c_str(),
             classes[i].c_str());
    ok = 0;
  }
  return ok;
}

string ControlCommand::masterPath() const { return param("MASTER"); }
