#include "tests/support/mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vd_test {

std::string enterPrivateMountNamespace(const std::string& under) {
  if (geteuid() != 0) return "a mount namespace of its own needs root";
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return "";
  if (errno != EINVAL) return std::string("making the mounts private: ") + strerror(errno);
  // The root is no mount point: a mount of `under` itself is one.
  if (mount(under.c_str(), under.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return "binding " + under + " onto itself: " + strerror(errno);
  if (mount(nullptr, under.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "making " + under + " private: " + strerror(errno);
  return "";
}

}  // namespace vd_test
