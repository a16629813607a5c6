#include "vdapi/proc/limits.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

// prlimit64 is the one system call that takes 64-bit values on every
// architecture; made directly it is a single system call, safe in a child.
int vd_linux_getrlimit64(int resource, struct rlimit64* limit) {
  if (limit == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(syscall(SYS_prlimit64, 0, resource, nullptr, limit));
}

int vd_linux_setrlimit64(int resource, const struct rlimit64* limit) {
  if (limit == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(syscall(SYS_prlimit64, 0, resource, limit, nullptr));
}
