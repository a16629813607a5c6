// The first process: the owner's credential from the daemon, the owner's
// identity, and the second run of the program as the owner.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "schedd/userproxy/vd_user_proxy.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/element.h"
#include "vdapi/model/types.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/proc/euid_switch.h"
#include "vdapi/proc/user_env.h"

namespace {

// Why this machine does not let the proxy act as the credential's owner,
// "" when it does. The proxy never acts as root, nor as a name this
// machine does not give the recorded ids: it would copy and delete as
// someone else.
string refusal(Credential& cred) {
  const char* user = cred.userName().c_str();
  if (cred.isPrivileged()) return string::format("The user proxy does not act for user %s with uid 0.", user);
  int rc = cred.verifyUid();
  if (rc == ENOENT) return string::format("User %s is not known on this machine.", user);
  if (rc != 0) return string::format("User %s does not have uid %d on this machine.", user, static_cast<int>(cred.uid()));
  rc = cred.verifyGid();
  if (rc == ENOENT) return string::format("User %s is not known on this machine.", user);
  if (rc != 0) {
    return string::format("User %s is not a member of the group with gid %d on this machine.", user,
                          static_cast<int>(cred.gid()));
  }
  return string("");
}

}  // namespace

int VdUserProxy::becomeUser(string& message) {
  const char* program = program_name_.c_str();
  string prefix = string(program) + ": ";
  string text;
  dprintfx(D_MUSTER, "Reading user credential from stdin.\n");
  in_->decode();
  Element* element = nullptr;
  if (!in_->moveToNextRecord() || !Element::route_decode(*in_, element) || !element ||
      element->sub_type() != kTypeCredential) {
    status_word_ = 0;
    if (element) vd::freeElement(element);
    dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 45, "%s3867-870 Cannot read the user credentials from the Schedd.\n",
                 prefix.c_str());
    message += text;
    return -1;
  }
  Credential* cred = static_cast<Credential*>(element);
  struct Release {
    Element* e;
    ~Release() { vd::freeElement(e); }
  } release{element};
  string why = refusal(*cred);
  if (why.length() > 0) {
    dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 46, "%s3867-871 Cannot set the uid for the specified user on %s. %s\n",
                 prefix.c_str(), OfficialHostname.c_str(), why.c_str());
    message += text;
    return -1;
  }
  // The effective uid proves the owner can be taken; the process goes
  // back to root, since only root sets the groups and all three ids below.
  if (int rc = cred->setUserEuid()) {
    string reason;
    cred->errorMsg(rc, program, reason);
    dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 46, "%s3867-871 Cannot set the uid for the specified user on %s. %s\n",
                 prefix.c_str(), OfficialHostname.c_str(), reason.c_str());
    message += text;
    return -1;
  }
  vd::unsetThreadEuid();
  if (int rc = cred->setCredentials()) {
    string reason;
    cred->errorMsg(rc, program, reason);
    dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 47, "%s3867-872 Cannot set the user credentials. %s\n", prefix.c_str(),
                 reason.c_str());
    message += text;
    return -1;
  }
  string mail;
  cred->mailMsg(program, mail);
  if (mail.length() > 0) dprintfx(D_ALWAYS, "%s", mail.c_str());

  // The second process's environment: a login environment of the owner
  // (vdsetpenv), the daemon's debug list, and the configuration the daemon
  // reads, so that both processes see the same cluster.
  std::vector<std::string> env = {"USRENVIRON:"};
  if (debug_list_.length() > 0) env.push_back(std::string("VD_COMMAND_DEBUG=") + debug_list_.c_str());
  for (const char* name : {"VANDL_CONFIG", "VANDL_HOSTNAME"}) {
    const char* value = getenv(name);
    if (value && *value) env.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The session begun at start-up already makes the process a group
  // leader; this fails then, and nothing depends on it.
  setpgid(0, getpid());
  if (cred->setGroups() != 0) {
    string reason;
    cred->errorMsg(errno ? errno : ENOENT, program, reason);
    dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 48, "%s3867-873 Cannot set the groups for the specified user on %s. %s\n",
                 prefix.c_str(), OfficialHostname.c_str(), reason.c_str());
    message += text;
    return -1;
  }
  // Groups, real, effective and saved ids: nothing of root stays.
  if (int rc = cred->setProcessCredentials(Credential::kSetGroups | Credential::kSetGids | Credential::kSetUids)) {
    string reason;
    cred->errorMsg(rc, program, reason);
    dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 49,
                 "%s3867-874 Cannot set the process credentials for the specified user on %s. %s\n", prefix.c_str(),
                 OfficialHostname.c_str(), reason.c_str());
    message += text;
    return -1;
  }

  string path = param("BIN") + "/vduserproxy";
  string mode = modeText();
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), const_cast<char*>("-f")};
  if (mode.length() > 0) argv.push_back(const_cast<char*>(mode.c_str()));
  argv.push_back(nullptr);
  vdsetpenv(cred->userName().c_str(), vd::kPenvLogin | vd::kPenvUserVars, envp.data(), argv.data());
  int err = errno;
  char reason[128];
  const char* why_exec = strerror_r(err, reason, sizeof reason);
  dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 50, "%s3867-875 The exec of %s failed, errno = %ld (%s).\n",
               prefix.c_str(), path.c_str(), static_cast<long>(err), why_exec);
  message += text;
  dprintfx(D_ALWAYS, "%s: %s\n", program, text.c_str());
  return -1;
}
