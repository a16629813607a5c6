/*
 * Cuts the calling thread's mounts off from the host's, and on top of that can cover /usr with a
 * writable overlay. overlayOnUsr calls enterPrivateMountNamespace first, so that the overlay is
 * mounted in the new namespace only.
 */
#include "tests/support/mount_namespace.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/temp_dir.h"

namespace vd_test {

std::string enterPrivateMountNamespace(const std::string& under) {
  if (geteuid() != 0) return "a mount namespace of its own needs root";
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
  // A new namespace starts as a copy that keeps shared propagation, so without this step later
  // mounts could still reach the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return "";
  if (errno != EINVAL) return std::string("making the mounts private: ") + strerror(errno);
  // The root is no mount point: a mount of `under` itself is one.
  if (mount(under.c_str(), under.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return "binding " + under + " onto itself: " + strerror(errno);
  if (mount(nullptr, under.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "making " + under + " private: " + strerror(errno);
  return "";
}

std::string overlayOnUsr() {
  static std::string why = [] {
    if (std::string w = enterPrivateMountNamespace("/usr"); !w.empty()) return "an overlay on /usr: " + w;
    // Static because the mounted overlay goes on using these folders after the lambda returns.
    // Upper and work must lie on one filesystem, hence the common parent.
    static TempDir layers;
    std::string upper = layers.file("upper"), work = layers.file("work");
    mkdir(upper.c_str(), 0755);
    mkdir(work.c_str(), 0755);
    std::string options = "lowerdir=/usr,upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", "/usr", "overlay", 0, options.c_str()) != 0)
      return std::string("an overlay on /usr: ") + strerror(errno);
    return std::string();
  }();
  return why;
}

}  // namespace vd_test
