#include "vdapi/proc/identity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vdapi/base/recent_answers.h"
#include "vdapi/base/users.h"

namespace {

// Only the child's copy of these is ever set: the parent never writes them.
bool g_in_child = false;
const vd::PreparedCred* g_child_cred = nullptr;

int fillFrom(const struct passwd& pw, vd::PreparedCred* out) {
  out->name = pw.pw_name;
  out->uid = pw.pw_uid;
  out->gid = pw.pw_gid;
  out->home = pw.pw_dir ? pw.pw_dir : "";
  out->shell = pw.pw_shell ? pw.pw_shell : "";
  int n = 32;
  for (;;) {
    out->groups.assign(static_cast<size_t>(n), 0);
    int got = n;
    if (getgrouplist(pw.pw_name, pw.pw_gid, out->groups.data(), &got) >= 0) {
      out->groups.resize(static_cast<size_t>(got));
      break;
    }
    if (got <= n) {
      if (n >= 65536) {
        errno = ENOMEM;
        return -1;
      }
      got = n * 2;
    }
    n = got;
  }
  out->valid = true;
  return 0;
}

// A lookup passes through every name service (with a user database
// service configured the group list alone costs a fraction of a
// millisecond), and a daemon that switches identities asks for the same
// few users again and again within moments: each thread gets its answers
// of the last second again.
struct UserKey {
  bool byName = false;
  std::string name;
  uid_t uid = 0;
  bool operator==(const UserKey& o) const { return byName == o.byName && name == o.name && uid == o.uid; }
};
thread_local vd::RecentAnswers<UserKey, vd::PreparedCred> t_recent{std::chrono::seconds(1)};

int rawSetgroups(const std::vector<gid_t>& groups) {
  return static_cast<int>(syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()));
}

}  // namespace

namespace vd {

int prepareCred(const char* name, PreparedCred* out) {
  if (name == nullptr || out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  *out = PreparedCred();
  UserKey key{true, name, 0};
  if (t_recent.find(key, out)) return 0;
  char* buf = nullptr;
  struct passwd pw;
  int rc = getpwnam_vd(name, &pw, &buf, 0);
  if (rc == 0) rc = fillFrom(pw, out);
  int err = errno;
  free(buf);
  if (rc == 0) t_recent.keep(key, *out);
  errno = err;
  return rc;
}

int prepareCred(uid_t uid, PreparedCred* out) {
  if (out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  *out = PreparedCred();
  UserKey key{false, std::string(), uid};
  if (t_recent.find(key, out)) return 0;
  char* buf = nullptr;
  struct passwd pw;
  int rc = getpwuid_vd(uid, &pw, &buf, 0);
  if (rc == 0) rc = fillFrom(pw, out);
  int err = errno;
  free(buf);
  if (rc == 0) t_recent.keep(key, *out);
  errno = err;
  return rc;
}

int applyCred(const PreparedCred& cred) {
  if (!cred.valid) {
    errno = EINVAL;
    return -1;
  }
  // Root first (a thread that switched its effective user may fork; its
  // real uid is still 0), then the groups, the user last: once the user
  // ids are given up, nothing else can be changed.
  if (geteuid() != 0) syscall(SYS_setresuid, static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1));
  if (rawSetgroups(cred.groups) != 0) return -1;
  if (syscall(SYS_setresgid, cred.gid, cred.gid, cred.gid) != 0) return -1;
  if (syscall(SYS_setresuid, cred.uid, cred.uid, cred.uid) != 0) return -1;
  return 0;
}

const PreparedCred* childCred() { return g_child_cred; }

bool inChild() { return g_in_child; }

void enterChild(const PreparedCred* cred) {
  g_in_child = true;
  g_child_cred = cred != nullptr && cred->valid ? cred : nullptr;
}

}  // namespace vd

namespace {

// Outside a child the whole process changes, every thread with it: the C
// library's calls do that.
int applyToProcess(const vd::PreparedCred& cred) {
  if (setgroups(cred.groups.size(), cred.groups.empty() ? nullptr : cred.groups.data()) != 0) return -1;
  if (setresgid(cred.gid, cred.gid, cred.gid) != 0) return -1;
  if (setresuid(cred.uid, cred.uid, cred.uid) != 0) return -1;
  return 0;
}

int finish(int rc, int* error) {
  int err = errno;
  if (rc != 0 && err == 0) err = ENOENT;  // the lookup found no such user
  if (error != nullptr) *error = rc == 0 ? 0 : err;
  errno = err;
  return rc == 0 ? 0 : -1;
}

}  // namespace

int vd_linux_setpcred(const char* user, int* error) {
  if (user == nullptr) {
    errno = EINVAL;
    return finish(-1, error);
  }
  if (vd::inChild()) {
    const vd::PreparedCred* cred = vd::childCred();
    if (cred != nullptr && strcmp(cred->name.c_str(), user) == 0) return finish(vd::applyCred(*cred), error);
  }
  vd::PreparedCred cred;
  if (vd::prepareCred(user, &cred) != 0) return finish(-1, error);
  return finish(vd::inChild() ? vd::applyCred(cred) : applyToProcess(cred), error);
}

int vd_linux_setpcred(uid_t uid, int* error) {
  if (vd::inChild()) {
    const vd::PreparedCred* cred = vd::childCred();
    if (cred != nullptr && cred->uid == uid) return finish(vd::applyCred(*cred), error);
  }
  vd::PreparedCred cred;
  if (vd::prepareCred(uid, &cred) != 0) return finish(-1, error);
  return finish(vd::inChild() ? vd::applyCred(cred) : applyToProcess(cred), error);
}
