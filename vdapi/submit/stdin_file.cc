#include "vdapi/submit/stdin_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "vdapi/log/dprintf.h"

namespace {

// Copies descriptor `from` to its end into `to`. 0, or the errno.
int copyAll(int from, int to) {
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(to, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return errno;
      if (put == 0) return EIO;
      done += put;
    }
  }
}

// The file a signal removes: its name in a fixed buffer, which the handler
// can read without allocating.
const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
char g_pending[PATH_MAX + 1];
volatile sig_atomic_t g_armed = 0;
struct sigaction g_previous[3];

void removeAndDie(int sig) {
  if (g_armed) ::unlink(g_pending);
  // The default action ends the process once this handler returns, as the
  // signal would have without it.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

// Blocks the three signals while the slot changes.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &before_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }

 private:
  sigset_t before_;
};

void armRemoval(const char* name) {
  if (strlen(name) > PATH_MAX) return;
  SignalsHeld held;
  strcpy(g_pending, name);
  g_armed = 1;
  struct sigaction act {};
  act.sa_handler = removeAndDie;
  sigemptyset(&act.sa_mask);
  for (int s : kSignals) sigaddset(&act.sa_mask, s);
  for (int i = 0; i < 3; i++) {
    sigaction(kSignals[i], nullptr, &g_previous[i]);
    // A signal the process ignores (a background job's SIGINT) stays so.
    if (g_previous[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &act, nullptr);
  }
}

void disarmRemoval(const char* name) {
  if (!g_armed || strcmp(name, g_pending) != 0) return;
  SignalsHeld held;
  for (int i = 0; i < 3; i++) sigaction(kSignals[i], &g_previous[i], nullptr);
  g_armed = 0;
}

}  // namespace

char* write_stdin() {
  const char* dir = getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  std::string pattern = std::string(dir) + "/vdsubmit.XXXXXX";
  char* name = strdup(pattern.c_str());
  if (name == nullptr) {
    dprintfx(D_ALWAYS | D_NOHEADER, "write_stdin: out of memory.\n");
    return nullptr;
  }
  // mkstemp creates the file 0600 and opens it exclusively, so no other
  // user can have placed or linked it first.
  int fd;
  {
    // No signal between the file's making and its removal being armed.
    SignalsHeld held;
    fd = mkostemp(name, O_CLOEXEC);
    if (fd >= 0) armRemoval(name);
  }
  if (fd < 0) {
    int e = errno;
    dprintfx(D_ALWAYS | D_NOHEADER, "write_stdin: cannot create a temporary file in %s: %s.\n", dir, strerror(e));
    free(name);
    return nullptr;
  }
  int e = copyAll(STDIN_FILENO, fd);
  if (e) {
    dprintfx(D_ALWAYS | D_NOHEADER, "write_stdin: cannot copy standard input to %s: %s.\n", name, strerror(e));
  }
  if (::fsync(fd) != 0 && e == 0 && errno != EINVAL) {
    e = errno;
    dprintfx(D_ALWAYS | D_NOHEADER, "write_stdin: cannot write %s: %s.\n", name, strerror(e));
  }
  if (::close(fd) != 0 && e == 0) {
    e = errno;
    dprintfx(D_ALWAYS | D_NOHEADER, "write_stdin: cannot write %s: %s.\n", name, strerror(e));
  }
  if (e) {
    ::unlink(name);
    disarmRemoval(name);
    free(name);
    return nullptr;
  }
  return name;
}

int rm_temp_file(const char* name) {
  if (name == nullptr) return 0;
  if (::unlink(name) == 0 || errno == ENOENT) {
    disarmRemoval(name);
    return 0;
  }
  int e = errno;
  dprintfx(D_ALWAYS | D_NOHEADER, "rm_temp_file: cannot remove %s: %s.\n", name, strerror(e));
  errno = e;
  return -1;
}
