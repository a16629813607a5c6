/*
 * Fills an identity record from the user and group databases, compares it with them, and puts it
 * on the calling thread. The lookups store ids, names, paths and groups in the object;
 * setProcessCredentials then works from those stored values alone, so the group list must be
 * loaded before the supplementary groups are applied. The proxy pid is atomic and separate from
 * this; the other fields are written here without a lock.
 */
#include "vdapi/model/credential.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "vdapi/base/users.h"
#include "vdapi/model/field_types.h"
#include "vdapi/model/attrs_task.h"
#include "vdapi/proc/identity.h"

void Credential::setIdentity(const string& user, uid_t uid, const string& group, gid_t gid) {
  uname_ = user;
  uid_ = static_cast<int>(uid);
  gname_ = group;
  gid_ = static_cast<int>(gid);
}

int Credential::getCredentials(const string& name) {
  vd::PreparedCred cred;
  // The result goes to a local first, so a failed lookup leaves the record as it was.
  if (vd::prepareCred(name.c_str(), &cred) != 0) return errno == 0 ? 1 : -1;
  uname_ = cred.name;
  uid_ = static_cast<int>(cred.uid);
  gid_ = static_cast<int>(cred.gid);
  home_ = cred.home;
  shell_ = cred.shell;
  groups_ = cred.groups;
  setGroupName();
  return 0;
}

void Credential::setFromUserEntry(const struct passwd& entry) {
  uname_ = entry.pw_name;
  uid_ = static_cast<int>(entry.pw_uid);
  gid_ = static_cast<int>(entry.pw_gid);
  home_ = entry.pw_dir ? entry.pw_dir : "";
  shell_ = entry.pw_shell ? entry.pw_shell : "";
  // Groups of an earlier user must not survive. Until setGroups runs, applying kSetGroups passes
  // an empty list, which drops all supplementary groups.
  groups_.clear();
  setGroupName();
}

void Credential::setGroupName() {
  struct group entry;
  char* buffer = nullptr;
  if (getgrgid_vd(static_cast<gid_t>(gid_), &entry, &buffer, 0) == 0) {
    gname_ = entry.gr_name;
  } else {
    gname_ = "";
  }
  free(buffer);
}

int Credential::resetHomeDir() {
  struct passwd entry;
  char* buffer = nullptr;
  int rc = getpwnam_vd(uname_.c_str(), &entry, &buffer, 0);
  if (rc == 0) home_ = entry.pw_dir;
  free(buffer);
  return rc == 0 ? 0 : -1;
}

int Credential::setGroups() {
  vd::PreparedCred cred;
  if (vd::prepareCred(uname_.c_str(), &cred) != 0) return -1;
  groups_ = cred.groups;
  return 0;
}

int Credential::authorized(string& text) {
  struct passwd entry;
  char* buffer = nullptr;
  int rc = getpwnam_vd(uname_.c_str(), &entry, &buffer, 0);
  int result = 0;
  if (rc != 0) {
    text += string::format("user %s is not known on this machine", uname_.c_str());
    result = 1;
  } else if (static_cast<int>(entry.pw_uid) != uid_ || static_cast<int>(entry.pw_gid) != gid_) {
    text += string::format("user %s has uid %d gid %d here, not uid %d gid %d", uname_.c_str(),
                           static_cast<int>(entry.pw_uid), static_cast<int>(entry.pw_gid), uid_, gid_);
    result = 1;
  }
  free(buffer);
  return result;
}

// The raw system calls change only the calling thread, which is what a
// forked child of a threaded daemon needs (the C library's wrappers would
// signal every thread).
int Credential::setProcessCredentials(int parts) {
  // An unset id of -1 is refused because setresuid and setresgid read -1 as "leave unchanged" and
  // would report success. The three parts add up to 448; 449 leaves bit 1 outside the mask and
  // gives EINVAL.
  if (parts == 0 || (parts & ~(kSetGroups | kSetGids | kSetUids)) != 0 || uid_ < 0 || gid_ < 0) return EINVAL;
  // The user ids go last: once root is given up, the thread may no longer change its groups or
  // group ids.
  if (parts & kSetGroups) {
    if (syscall(SYS_setgroups, groups_.size(), groups_.data()) != 0) return errno;
  }
  if (parts & kSetGids) {
    if (syscall(SYS_setresgid, gid_, gid_, gid_) != 0) return errno;
  }
  if (parts & kSetUids) {
    if (syscall(SYS_setresuid, uid_, uid_, uid_) != 0) return errno;
  }
  return 0;
}

void Credential::setProxyPid(pid_t pid) { proxy_pid_.store(pid); }

pid_t Credential::proxyPid() const { return proxy_pid_.load(); }

void Credential::proxyPurge() {
  // Taking the pid and storing 0 in one step lets only one of two concurrent purges send the
  // signal.
  pid_t pid = proxy_pid_.exchange(0);
  // kill with pid 0 would signal the caller's whole process group.
  if (pid > 0) kill(pid, SIGTERM);
}

const vd::FieldTable& Credential::fieldTable() {
  static const vd::Field kFields[] = {
      vd::stringField<&Credential::uname_>(vd::kSpecCredOwner, "VD_CredentialOwner", vd::kEveryDest, vd::kKey),
      vd::intField<&Credential::uid_>(vd::kSpecCredUid, "VD_CredentialUid"),
      vd::stringField<&Credential::gname_>(vd::kSpecCredGroup, "VD_CredentialGroup"),
      vd::intField<&Credential::gid_>(vd::kSpecCredGid, "VD_CredentialGid"),
      vd::intField<&Credential::flags_>(vd::kSpecCredFlags, "VD_CredentialFlags"),
  };
  static const vd::FieldTable kTable{"Credential", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}
