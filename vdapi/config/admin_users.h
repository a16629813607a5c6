// Who administers the cluster, the security settings that decide it, and the
// users' default groups from the administration file.
//
// SECURITY_MECHANISM is "NONE" (the default), "DCE" or "TQSEC", in any
// case; DCE_ENABLEMENT is the separate DCE switch. Neither DCE nor TQSEC
// exists on this platform: programs keep their paths for them, and every
// group test under them answers "not a member".
#ifndef VDAPI_CONFIG_ADMIN_USERS_H
#define VDAPI_CONFIG_ADMIN_USERS_H

#include <vector>

#include "vdapi/config/admin_file.h"

namespace vd {

enum class SecurityMechanism { kNone, kDce, kTqsec };

// The mechanism of the configuration in use (kNone without one).
SecurityMechanism securityMechanism();
// The DCE switch: 1 when DCE_ENABLEMENT is true, else 0. The callers'
// "security setting has the value 1".
int dceSecurity();
// Membership of `user` in the DCE or TQSEC group `group`: always 0 here.
int isSecurityGroupMember(const char* user, const char* group);

}  // namespace vd

// 1 when `user` may issue administrative requests: without DCE and TQSEC,
// when it is named in VANDL_ADMIN (exact comparison); under DCE or TQSEC,
// when it is a member of the administrators' group (never, here). 0 for a
// null user or without a configuration.
int user_is_vd_administrator(const char* user);

// The remaining lifetime of the caller's DCE credentials in seconds: 0, as
// there are none on this platform.
int remaining_dce_cred_life();

// The user, group and class stanzas of an administration file, as read.
struct VdUserLists {
  std::vector<vd::RawStanza> users;
  std::vector<vd::RawStanza> groups;
  std::vector<vd::RawStanza> classes;
};

// Reads the administration file `adminFile` into *lists (replacing what
// they held). Returns 0, or -1 after logging the error at D_ALWAYS (lists
// empty) for a null name or a file that cannot be read or is malformed.
int read_all_lists(const char* adminFile, VdUserLists* lists);
// The default group of `user`: "default_group" of its user stanza, else of
// the "default" user stanza; a malloc'ed copy the caller frees, or null
// when neither names one.
char* get_user_group(const char* user, VdUserLists* lists);
// Empties the lists.
void free_user_list(VdUserLists* lists);

#endif
