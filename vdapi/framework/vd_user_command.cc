/*
 * Settles which user a request acts for, from the connection's peer identity and the name the
 * request carries, then grades that user's right to a step as owner, administrator or neither.
 */
#include "vdapi/framework/vd_user_command.h"

#include <pwd.h>

#include <vector>

#include "vdapi/auth/peer_identity.h"
#include "vdapi/config/admin_users.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"

namespace {

bool knownUser(const char* name) {
  if (!name || !*name) return false;
  passwd pw;
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwnam_r also returns 0 for an unknown name and leaves `found` null, so both are tested.
  return getpwnam_r(name, &pw, buf.data(), buf.size(), &found) == 0 && found;
}

}  // namespace

int VdUserCommand::initialize_for_usercommand(CmdParms* parms) {
  const vd::PeerIdentity* p = peer();
  if (!p || !p->authenticated()) return 0;
  string named = parms ? parms->userName() : string("");
  if (p->isClusterDaemon() || p->isRemoteClusterDaemon()) {
    user_ = named.length() ? named : p->userName();
  } else {
    if (named.length() && named != p->userName()) return 0;
    user_ = p->userName();
  }
  return knownUser(user_.c_str()) ? 1 : 0;
}

int VdUserCommand::check_permission(string& user, Step* step) {
  if (!step || user.length() == 0) return 0;
  Job* job = step->job();
  Credential* owner = job ? job->credential() : nullptr;
  if (owner && owner->userName() == user) return 1;
  // Ownership is tested first: an administrator who owns the step gets 1, not 2.
  return user_is_vd_administrator(user.c_str()) ? 2 : 0;
}
