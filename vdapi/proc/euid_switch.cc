#include "vdapi/proc/euid_switch.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "vdapi/log/dprintf.h"
#include "vdapi/proc/identity.h"

namespace {

struct Ident {
  uid_t euid;
  gid_t egid;
  std::vector<gid_t> groups;
};

// The identities this thread left, the oldest first.
thread_local std::vector<Ident> t_stack;

// geteuid, getegid and getgroups are system calls that answer for the
// calling thread.
int current(Ident* out) {
  out->euid = geteuid();
  out->egid = getegid();
  int n = getgroups(0, nullptr);
  if (n < 0) return -1;
  out->groups.assign(static_cast<size_t>(n), 0);
  n = getgroups(n, out->groups.data());
  if (n < 0) return -1;
  out->groups.resize(static_cast<size_t>(n));
  return 0;
}

long rawSetEuid(uid_t uid) { return syscall(SYS_setresuid, static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)); }
long rawSetEgid(gid_t gid) { return syscall(SYS_setresgid, static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)); }
long rawSetGroups(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data());
}

// Moves the thread from `from` to `to`. Root is taken first, since only
// root may change the groups; the user comes last, since after it the
// thread may have no privilege left. Without privilege only a change of
// the user alone can work (back to the real or saved uid).
int moveTo(const Ident& from, const Ident& to) {
  bool groups_differ = from.groups != to.groups;
  bool egid_differs = from.egid != to.egid;
  if (!groups_differ && !egid_differs && from.euid == to.euid) return 0;
  uid_t euid = from.euid;
  if (euid != 0) {
    if (rawSetEuid(0) == 0) {
      euid = 0;
    } else if (groups_differ || egid_differs) {
      return -1;
    }
  }
  if (groups_differ && rawSetGroups(to.groups) != 0) return -1;
  if (egid_differs && rawSetEgid(to.egid) != 0) return -1;
  if (to.euid != euid && rawSetEuid(to.euid) != 0) return -1;
  return 0;
}

[[noreturn]] void cannotReturn(const Ident& to, int err) {
  dprintfx(D_ALWAYS, "unsetEuid: cannot return to effective uid %u, gid %u. errno = %d\n",
           static_cast<unsigned>(to.euid), static_cast<unsigned>(to.egid), err);
  abort();
}

}  // namespace

namespace vd {

int setThreadEuid(uid_t uid) {
  Ident cur;
  if (current(&cur) != 0) return -1;
  Ident to;
  if (uid == cur.euid) {
    to = cur;
  } else if (uid == 0) {
    const Ident& base = t_stack.empty() ? cur : t_stack.front();
    to = Ident{0, base.egid, base.groups};
  } else {
    PreparedCred cred;
    if (prepareCred(uid, &cred) != 0) {
      if (errno == 0) errno = ENOENT;
      return -1;
    }
    to = Ident{cred.uid, cred.gid, cred.groups};
  }
  if (moveTo(cur, to) != 0) {
    int err = errno;
    Ident now;
    if (current(&now) != 0 || moveTo(now, cur) != 0) cannotReturn(cur, errno);
    errno = err;
    return -1;
  }
  t_stack.push_back(cur);
  return 0;
}

int unsetThreadEuid() {
  if (t_stack.empty()) return 0;
  Ident to = t_stack.back();
  t_stack.pop_back();
  Ident cur;
  if (current(&cur) != 0 || moveTo(cur, to) != 0) cannotReturn(to, errno);
  return 0;
}

int restoreThreadIdentity() {
  int n = 0;
  while (!t_stack.empty()) {
    unsetThreadEuid();
    ++n;
  }
  return n;
}

void threadBodyEnd() { restoreThreadIdentity(); }

int threadEuidDepth() { return static_cast<int>(t_stack.size()); }

}  // namespace vd
