#include "startd/step_files.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/sync/blocking_region.h"

namespace startd {
namespace {

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

constexpr int kMaxDepth = 200;

bool isDotEntry(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

// Removes `name` in `dirfd` and, for a directory, everything below it.
// It runs in a child that shares the daemon's memory (removeRunDirectory),
// so it makes the system calls themselves: no library function that may
// keep state, take a lock or be a sanitizer's wrapper. 0, or -1 with errno.
int removeTreeAt(int dirfd, const char* name, int depth) {
  if (syscall(SYS_unlinkat, dirfd, name, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return -1;
  if (depth >= kMaxDepth) {
    errno = ELOOP;
    return -1;
  }
  int fd = static_cast<int>(syscall(SYS_openat, dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  // Entries go while the folder is read, so it is read again from the
  // start until a pass finds nothing more to remove.
  for (bool removed = true; removed;) {
    removed = false;
    if (syscall(SYS_lseek, fd, 0L, SEEK_SET) < 0) break;
    alignas(8) char buf[2048];
    for (;;) {
      long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        LinuxDirent64* d = reinterpret_cast<LinuxDirent64*>(buf + off);
        off += d->d_reclen;
        if (isDotEntry(d->d_name)) continue;
        if (removeTreeAt(fd, d->d_name, depth + 1) == 0) removed = true;
      }
    }
  }
  syscall(SYS_close, fd);
  if (syscall(SYS_unlinkat, dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  return -1;
}

}  // namespace

std::string removeRunDirectory(const std::string& execute, const std::string& stepId, uid_t uid, gid_t gid) {
  if (stepId.empty() || stepId.find('/') != std::string::npos || stepId == "." || stepId == "..")
    return "\"" + stepId + "\" is not a step id";
  // A forked copy of this daemon would copy its page tables, its biggest
  // cost per step; the child shares the memory instead, and the thread
  // control goes for the length of the removal, so the daemon's other
  // threads run on meanwhile. No handler may run in the child: every
  // signal stays blocked in it, and it changes its own identity only, by
  // the system calls (the library's calls would change every thread's).
  int dir = open(execute.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return errno == ENOENT ? "" : execute + "/" + stepId + ": the execute directory could not be opened";
  const char* name = stepId.c_str();
  gid_t groups[1] = {gid};
  sigset_t all, old;
  sigfillset(&all);
  int status = 0;
  pid_t pid = -1;
  int err = 0;
  {
    vd::BlockingRegion region;
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = vfork();
    if (pid == 0) {
      if (syscall(SYS_setgroups, 1, groups) != 0 || syscall(SYS_setresgid, gid, gid, gid) != 0 ||
          syscall(SYS_setresuid, uid, uid, uid) != 0)
        _exit(2);
      _exit(removeTreeAt(dir, name, 0) == 0 ? 0 : 4);
    }
    err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    while (pid > 0 && waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        err = errno;
        pid = -2;
      }
    }
  }
  close(dir);
  if (pid == -1) return std::string("vfork: ") + strerror(err);
  if (pid == -2) return std::string("waitpid: ") + strerror(err);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  const char* why = "the removal failed";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) why = "the owner's identity could not be taken";
  return execute + "/" + stepId + ": " + why;
}

bool unlinkInDirectory(const std::string& dir, const std::string& name) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  bool gone = unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT;
  close(fd);
  return gone;
}

std::string removeStepFiles(const StepFiles& dirs, const std::string& stepId, const std::string& starterStepId,
                            uid_t uid, gid_t gid) {
  std::string failed = removeRunDirectory(dirs.execute, stepId, uid, gid);
  if (!failed.empty()) dprintfx(D_ALWAYS, "%s: %s\n", stepId.c_str(), failed.c_str());
  std::string status = dirs.spool + "/starter_status";
  for (const std::string& name : {stepId, stepId + ".final"}) {
    if (!unlinkInDirectory(status, name)) {
      dprintfx(D_ALWAYS, "%s: cannot remove %s/%s: %s\n", stepId.c_str(), status.c_str(), name.c_str(),
               strerror(errno));
      if (failed.empty()) failed = "a status file stays";
    }
  }
  if (!starterStepId.empty() && !unlinkInDirectory(dirs.comm, "." + starterStepId + "_child_sun")) {
    dprintfx(D_ALWAYS, "%s: cannot remove the child socket: %s\n", stepId.c_str(), strerror(errno));
    if (failed.empty()) failed = "the child socket stays";
  }
  return failed;
}

void removeStarterSockets(const std::string& comm, pid_t pid) {
  for (const char* tail : {"_startd_sun", "_pos_sun"}) {
    std::string name = "." + std::to_string(pid) + tail;
    if (!unlinkInDirectory(comm, name)) {
      dprintfx(D_ALWAYS, "cannot remove %s/%s: %s\n", comm.c_str(), name.c_str(), strerror(errno));
    }
  }
}

}  // namespace startd
