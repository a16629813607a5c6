/*
 * Decides who is an administrator from the configuration in use, and finds a user's default group
 * in the stanzas of an administration file. The two halves share no state. For the second,
 * read_all_lists fills a VdUserLists, get_user_group searches it, and free_user_list empties it.
 */
#include "vdapi/config/admin_users.h"

#include <strings.h>

#include <cstring>

#include "vdapi/base/text.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/dprintf.h"

namespace vd {

SecurityMechanism securityMechanism() {
  string m = param("SECURITY_MECHANISM");
  if (strcasecmp(m.c_str(), "DCE") == 0) return SecurityMechanism::kDce;
  if (strcasecmp(m.c_str(), "TQSEC") == 0) return SecurityMechanism::kTqsec;
  return SecurityMechanism::kNone;
}

int dceSecurity() {
  std::shared_ptr<Configuration> c = currentConfig();
  return c && c->cluster()->boolValue("DCE_ENABLEMENT", false) ? 1 : 0;
}

int isSecurityGroupMember(const char*, const char*) { return 0; }

}  // namespace vd

int user_is_vd_administrator(const char* user) {
  std::shared_ptr<vd::Configuration> c = vd::currentConfig();
  if (!user || !c) return 0;
  // Either switch is enough to bypass VANDL_ADMIN. With DCE_ENABLEMENT true and SECURITY_MECHANISM
  // "NONE", the group key is SEC_ADMIN_GROUP and the answer is 0 even for a user named in
  // VANDL_ADMIN.
  if (vd::dceSecurity() || vd::securityMechanism() != vd::SecurityMechanism::kNone) {
    const char* key = vd::securityMechanism() == vd::SecurityMechanism::kDce ? "DCE_ADMIN_GROUP" : "SEC_ADMIN_GROUP";
    return vd::isSecurityGroupMember(user, param(key).c_str());
  }
  SimpleVector<string> admins(0, 4);
  c->cluster()->listValue("VANDL_ADMIN", &admins);
  return admins.find(string(user), nullptr);
}

int remaining_dce_cred_life() { return 0; }

int read_all_lists(const char* adminFile, VdUserLists* lists) {
  free_user_list(lists);
  if (!adminFile) {
    dprintfx(D_ALWAYS, "read_all_lists: no administration file\n");
    return -1;
  }
  // Stanzas are copied to *lists after the whole file was read without error, so a failure halfway
  // leaves the lists empty.
  std::vector<vd::RawStanza> raw;
  if (VdError* err = vd::readAdminFile(adminFile, &raw)) {
    dprintfx(D_ALWAYS, "%s\n", err->text());
    delete err;
    return -1;
  }
  for (vd::RawStanza& s : raw) {
    if (s.type == vd::kUserStanza) lists->users.push_back(s);
    if (s.type == vd::kGroupStanza) lists->groups.push_back(s);
    if (s.type == vd::kClassStanza) lists->classes.push_back(s);
  }
  return 0;
}

char* get_user_group(const char* user, VdUserLists* lists) {
  if (!user || !lists) return nullptr;
  const string* own = nullptr;
  const string* dflt = nullptr;
  for (const vd::RawStanza& s : lists->users) {
    // This pointer leads into *lists, which is why the result is returned as a copy.
    if (s.label == user) own = s.values.find("default_group");
    if (s.label == "default") dflt = s.values.find("default_group");
  }
  // An empty default_group in the user's own stanza counts as none, and the "default" stanza
  // decides.
  const string* g = own && !own->empty() ? own : dflt;
  return g && !g->empty() ? strdupx(g->c_str()) : nullptr;
}

void free_user_list(VdUserLists* lists) {
  if (!lists) return;
  lists->users.clear();
  lists->groups.clear();
  lists->classes.clear();
}
