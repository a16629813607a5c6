/*
 * Tracks at most one temporary file per slot, from its creation until it is renamed into place or
 * unlinked. An empty string marks a free slot. Creation overwrites the slot unchecked, so an
 * earlier file must be renamed or removed first.
 */
#include "schedd/userproxy/proxy_temporaries.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace proxy {

namespace {

constexpr size_t kNameRoom = 4096;
char g_names[2][kNameRoom];

// Holds SIGTERM back for a scope, so that the handler never sees a slot
// half written nor a file created but not yet named.
class TermHeld {
 public:
  TermHeld() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &before_);
  }
  ~TermHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
  TermHeld(const TermHeld&) = delete;
  TermHeld& operator=(const TermHeld&) = delete;

 private:
  // Restoring the earlier mask, not just unblocking, keeps SIGTERM held if the caller already held
  // it.
  sigset_t before_;
};

}  // namespace

std::string folderOf(const std::string& path) {
  // Repeated slashes are dropped too: "/a//b" moves the cut from 3 to 2 and gives "/a".
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : path.substr(0, slash);
}

int createTemporary(TempSlot slot, const std::string& dir, const char* prefix, mode_t mode, std::string* path) {
  std::string name = dir;
  if (name.empty() || name.back() != '/') name += '/';
  name += prefix;
  name += "XXXXXX";
  *path = name;
  // The terminating NUL needs a byte, so 4095 characters is the longest name strcpy may take.
  if (name.size() >= kNameRoom) {
    errno = ENAMETOOLONG;
    return -1;
  }
  TermHeld held;
  std::strcpy(g_names[slot], name.c_str());
  // mkostemp fills in the X's inside the slot itself, so the slot then holds the real name.
  int fd = mkostemp(g_names[slot], O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    g_names[slot][0] = '\0';
    errno = err;
    return -1;
  }
  *path = g_names[slot];
  if (fchmod(fd, mode) != 0) {
    // close and unlink may change errno, so fchmod's error is kept.
    int err = errno;
    ::close(fd);
    unlink(g_names[slot]);
    g_names[slot][0] = '\0';
    errno = err;
    return -1;
  }
  return fd;
}

int renameTemporary(TempSlot slot, const char* destination) {
  TermHeld held;
  if (rename(g_names[slot], destination) != 0) return -1;
  g_names[slot][0] = '\0';
  return 0;
}

void removeTemporary(TempSlot slot) {
  TermHeld held;
  if (g_names[slot][0]) unlink(g_names[slot]);
  g_names[slot][0] = '\0';
}

bool holdsTemporary(TempSlot slot) { return g_names[slot][0] != '\0'; }

void removeAllTemporaries() {
  for (char* name : g_names) {
    if (name[0]) unlink(name);
    name[0] = '\0';
  }
}

}  // namespace proxy
