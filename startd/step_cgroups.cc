/*
 * Gives each step a cgroup v2 directory of its own, so that its processes can be limited and
 * killed as one. configure comes first: root_ stays empty when it refuses, and create then hands
 * back "" instead of a path. The path create returns is what join and killAndRemove work on; both
 * are static and need nothing else from the object. Failures are logged and shown in the return
 * value, except in killAndRemove, whose count says nothing of them.
 */
#include "startd/step_cgroups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"

namespace startd {

namespace {

// Writes `text` to the control file `path`; "" or why not.
std::string writeControl(const std::string& path, const std::string& text) {
  // Without O_CREAT a control file the kernel does not offer, such as memory.max where the
  // controller is not enabled, comes back as an error.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return path + ": " + strerror(errno);
  ssize_t n = ::write(fd, text.data(), text.size());
  // Kept before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) return path + ": " + strerror(err);
  return "";
}

std::string parentOf(const std::string& dir) {
  size_t slash = dir.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // "/a/b" gives "/a", and "/b" gives "/" rather than an empty string.
  return slash == 0 ? "/" : dir.substr(0, slash);
}

// The processes of `group` (the lines of cgroup.procs).
int memberCount(const std::string& group) {
  std::ifstream in(group + "/cgroup.procs");
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) ++n;
  return n;
}

}  // namespace

bool onCgroup2(const std::string& dir) {
  struct statfs fs{};
  return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC;
}

bool StepCgroups::configure(const std::string& root, bool enforceMemory) {
  // Cleared first, so a second call that fails turns the groups off instead of keeping the former
  // root.
  root_.clear();
  memory_ = false;
  if (root.empty() || root[0] != '/') {
    dprintfx(D_ALWAYS, "STARTD_CGROUP_ROOT \"%s\" is no absolute path: steps run without control groups.\n",
             root.c_str());
    return false;
  }
  std::string parent = parentOf(root);
  // Checked before the mkdir, which would otherwise make a plain directory on some other file
  // system.
  if (!onCgroup2(parent)) {
    dprintfx(D_ALWAYS, "%s is not on a cgroup v2 mount: steps run without control groups.\n", parent.c_str());
    return false;
  }
  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
    dprintfx(D_ALWAYS, "%s cannot be made (%s): steps run without control groups.\n", root.c_str(), strerror(errno));
    return false;
  }
  // EEXIST also lets through a file or a mount of another kind, so the root itself is checked too.
  if (!onCgroup2(root)) {
    dprintfx(D_ALWAYS, "%s is not a control group: steps run without control groups.\n", root.c_str());
    return false;
  }
  root_ = root;
  if (enforceMemory) {
    // Steps' groups get memory.max only when the controller reaches them:
    // enabled in the parent for the root, and in the root for the steps.
    std::string why = writeControl(parent + "/cgroup.subtree_control", "+memory");
    // The parent goes first: a group can pass on only controllers that its own parent has enabled
    // for it.
    if (why.empty()) why = writeControl(root + "/cgroup.subtree_control", "+memory");
    if (why.empty()) {
      memory_ = true;
    } else {
      dprintfx(D_ALWAYS, "The memory controller cannot be enabled under %s (%s): memory is not enforced.\n",
               root.c_str(), why.c_str());
    }
  }
  dprintfx(D_ALWAYS, "Steps run in control groups under %s%s.\n", root.c_str(), memory_ ? " with memory limits" : "");
  return true;
}

std::string StepCgroups::create(const std::string& stepId, long long memoryBytes) const {
  if (!inUse()) return "";
  // A step id is one file name (the machine daemon checked it).
  std::string group = root_ + "/step-" + stepId;
  // A group already there under this step's name is used again.
  if (::mkdir(group.c_str(), 0755) != 0 && errno != EEXIST) {
    dprintfx(D_ALWAYS, "%s: the control group %s cannot be made: %s.\n", stepId.c_str(), group.c_str(),
             strerror(errno));
    return "";
  }
  if (memory_ && memoryBytes > 0) {
    std::string why = writeControl(group + "/memory.max", std::to_string(memoryBytes));
    if (!why.empty()) dprintfx(D_ALWAYS, "%s: no memory limit: %s.\n", stepId.c_str(), why.c_str());
  }
  return group;
}

bool StepCgroups::join(const std::string& group, long pid) {
  std::string why = writeControl(group + "/cgroup.procs", std::to_string(pid));
  if (!why.empty()) dprintfx(D_ALWAYS, "Process %ld cannot join its step's control group: %s.\n", pid, why.c_str());
  return why.empty();
}

int StepCgroups::killAndRemove(const std::string& group) {
  // Counted before the kill, as the group is empty afterwards; 0 skips the kill.
  int held = memberCount(group);
  if (held > 0) {
    std::string why = writeControl(group + "/cgroup.kill", "1");
    if (!why.empty()) dprintfx(D_ALWAYS, "The control group %s cannot be killed: %s.\n", group.c_str(), why.c_str());
  }
  // A killed group empties within moments; rmdir fails with EBUSY until it has.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::rmdir(group.c_str()) != 0) {
    if (errno == ENOENT) break;
    // Only EBUSY is worth another try, every 10 ms for up to 10 seconds; any other error ends the
    // loop at once.
    if (errno != EBUSY || std::chrono::steady_clock::now() > end) {
      dprintfx(D_ALWAYS, "The control group %s cannot be removed: %s.\n", group.c_str(), strerror(errno));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return held;
}

}  // namespace startd
