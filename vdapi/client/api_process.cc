#include "vdapi/client/api_process.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "vdapi/auth/munge_credential.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/client/history_connector.h"
#include "vdapi/config/cm_record.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/net/resolver.h"

ApiProcess* ApiProcess::theApiProcess = nullptr;

int ApiReadiness::check() {
  // A command on a host whose own name has no address cannot be answered
  // nor prove where it runs: one line, before any request. Without a
  // configuration there is no cluster to reach and no hosts file to look
  // in: the command has said so, and its requests fail with their own
  // messages.
  if (vd::currentConfig()) {
    string host = ApiProcess::theApiProcess ? ApiProcess::theApiProcess->hostName() : vd::officialHostName("");
    if (VdError* e = vd::checkOwnHostName(host.c_str())) {
      dprintfx(D_ALWAYS | D_NOHEADER, "%s: %s\n", dprintf_command(), e->text());
      delete e;
      return -1;
    }
  }
  string credential;
  string why;
  if (vd::mungeEncode("VDN1|ready", 0, &credential, &why)) return 0;
  dprintfx(D_ALWAYS | D_NOHEADER, "%s: Cannot reach the munge daemon, so no request can be proved: %s\n",
           dprintf_command(), why.c_str());
  return -1;
}

ApiProcess::ApiProcess() : readiness_(new ApiReadiness()) {}

ApiProcess::~ApiProcess() {
  delete readiness_;
  if (theApiProcess == this) theApiProcess = nullptr;
}

ApiProcess* ApiProcess::create(int flag) {
  (void)flag;
  if (theApiProcess != nullptr) return theApiProcess;
  auto* process = new ApiProcess();
  try {
    process->reconfig();
  } catch (VdError*) {
    delete process;
    throw;
  }
  vd::installPeerAuthentication();
  vd::installHistoryConnector();
  theApiProcess = process;
  return process;
}

int ApiProcess::reconfig() {
  int rc = config(nullptr, 0);  // throws for a malformed file
  readIdentity();
  return rc;
}

void ApiProcess::readIdentity() {
  std::shared_ptr<vd::Configuration> current = vd::currentConfig();
  host_name_ = current ? current->officialHostname() : vd::officialHostName("");
  OfficialHostname = host_name_;
  user_name_ = get_userid();
}

string ApiProcess::centralManager() const { return vd::activeCentralManager(); }

char* get_userid() {
  static char name[256];
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  uid_t uid = getuid();
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    strncpy(name, found->pw_name, sizeof name - 1);
  } else {
    snprintf(name, sizeof name, "%u", static_cast<unsigned>(uid));
  }
  name[sizeof name - 1] = '\0';
  return name;
}

namespace vd {

ApiProcess* ensureApiProcess(VdError** err) {
  if (ApiProcess::theApiProcess != nullptr) return ApiProcess::theApiProcess;
  try {
    return ApiProcess::create(1);
  } catch (VdError* e) {
    if (err != nullptr) {
      *err = e;
    } else {
      delete e;
    }
    return nullptr;
  }
}

}  // namespace vd
