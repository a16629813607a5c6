// Credential's identity steps for the calling thread.
#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vdapi/base/users.h"
#include "vdapi/model/credential.h"
#include "vdapi/proc/euid_switch.h"

int Credential::setUserEuid() {
  if (uid_ < 0) return EINVAL;
  return vd::setThreadEuid(static_cast<uid_t>(uid_)) == 0 ? 0 : (errno ? errno : EPERM);
}

int Credential::setUserRuidEuid() {
  if (uid_ < 0) return EINVAL;
  return syscall(SYS_setresuid, uid_, uid_, -1) == 0 ? 0 : errno;
}

int Credential::setUserRgidEgid() {
  if (gid_ < 0) return EINVAL;
  return syscall(SYS_setresgid, gid_, gid_, -1) == 0 ? 0 : errno;
}

// Whether this machine's user database knows the owner as recorded: the
// name with the recorded uid; the recorded gid as the owner's primary
// group or as a group that lists the owner. 0 when it does; else EPERM
// (ENOENT when the name is unknown here).
int Credential::verifyUid() {
  struct passwd entry;
  char* buffer = nullptr;
  int rc = getpwnam_vd(uname_.c_str(), &entry, &buffer, 0);
  int result = rc != 0 ? ENOENT : (uid_ >= 0 && entry.pw_uid == static_cast<uid_t>(uid_) ? 0 : EPERM);
  free(buffer);
  return result;
}

int Credential::verifyGid() {
  struct passwd entry;
  char* buffer = nullptr;
  if (getpwnam_vd(uname_.c_str(), &entry, &buffer, 0) != 0) {
    free(buffer);
    return ENOENT;
  }
  int result = EPERM;
  if (gid_ >= 0 && entry.pw_gid == static_cast<gid_t>(gid_)) result = 0;
  free(buffer);
  if (result == 0 || gid_ < 0) return result;
  struct group gr;
  char* gbuf = nullptr;
  if (getgrgid_vd(static_cast<gid_t>(gid_), &gr, &gbuf, 0) == 0 && gr.gr_mem) {
    for (char** m = gr.gr_mem; *m; ++m) {
      if (strcmp(*m, uname_.c_str()) == 0) result = 0;
    }
  }
  free(gbuf);
  return result;
}

int Credential::mailMsg(const char* program, string& text) {
  (void)program;
  (void)text;
  return 0;
}

int Credential::getSupplimentalMsg(const char* program, string& text) {
  (void)program;
  (void)text;
  return 0;
}

void Credential::errorMsg(int code, const char* program, string& text) {
  char buffer[128];
  const char* why = strerror_r(code, buffer, sizeof buffer);
  text += string::format("%s: cannot take the identity of user %s (uid %d, gid %d): %s", program ? program : "",
                         uname_.c_str(), uid_, gid_, why);
}

int Credential::getDceIdentity(unsigned int token) {
  (void)token;
  return -1;
}

int Credential::getTqSecIdentity(void* token) {
  (void)token;
  return -1;
}
