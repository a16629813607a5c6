// Credential's identity steps for the calling thread.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

int Credential::verifyUid() {
  return uid_ >= 0 && getuid() == static_cast<uid_t>(uid_) && geteuid() == static_cast<uid_t>(uid_) ? 0 : EPERM;
}

int Credential::verifyGid() {
  return gid_ >= 0 && getgid() == static_cast<gid_t>(gid_) && getegid() == static_cast<gid_t>(gid_) ? 0 : EPERM;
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
