#include "vdapi/proc/process.h"

#include <assert.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdarg>

#include "vdapi/log/dprintf.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/proc/process_manager.h"

namespace {

ProcessManager* requireManager() {
  ProcessManager* process_manager = ProcessQueuedInterrupt::process_manager;
  // Checked in every build: a Process without a manager would never be
  // reaped.
  if (process_manager == nullptr) {
    fprintf(stderr, "%s:%d: %s: Assertion `process_manager' failed.\n", __FILE__, __LINE__, __func__);
    abort();
  }
  return process_manager;
}

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// Marks every descriptor from `first` on close-on-exec, so the program
// gets only what the start handed over.
void cloexecFrom(int first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  struct rlimit lim;
  long top =
      getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? static_cast<long>(lim.rlim_cur) : 65536;
  for (long fd = first; fd < top; ++fd) {
    int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

void resetSignalActions() {
  struct sigaction dfl;
  sigemptyset(&dfl.sa_mask);
  dfl.sa_handler = SIG_DFL;
  dfl.sa_flags = 0;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    sigaction(sig, &dfl, nullptr);  // the C library's own signals refuse: fine
  }
}

void resetSignals() {
  resetSignalActions();
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Makes child_fds[i] the descriptor i. Each source is first copied above
// the targets, so no dup2 can overwrite a source still needed; the copies
// are close-on-exec and vanish with the exec.
int setUpFds(int count, int* child_fds) {
  for (int i = 0; i < count; ++i) {
    int src = child_fds[i];
    int opened = -1;
    if (src < 0) {
      opened = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
      if (opened < 0) return -1;
      src = opened;
    }
    int high = fcntl(src, F_DUPFD_CLOEXEC, count);
    if (opened >= 0) ::close(opened);
    if (high < 0) return -1;
    child_fds[i] = high;
  }
  for (int i = 0; i < count; ++i) {
    if (dup2(child_fds[i], i) < 0) return -1;
  }
  return 0;
}

}  // namespace

Process::Process() : manager_(requireManager()) {}

Process::~Process() { manager_->forget(this); }

int Process::prepare() { return 0; }

int Process::prepareCredentials(const char* user) { return vd::prepareCred(user, &cred_); }

int Process::execIt() {
  if (has_env_) return execve(path_.c_str(), argv_.data(), envp_.data());
  return execv(path_.c_str(), argv_.data());
}

void Process::init_failure() {}

int Process::initialize() { return 0; }

void Process::exec_failure() {}

void Process::terminated() {}

bool Process::running() const { return manager_->running(this); }

int Process::kill(int sig) { return manager_->signalChild(this, sig); }

int Process::wait(int timeout_ms) { return manager_->waitFor(this, timeout_ms); }

int Process::open(SynchronizationEvent* event, FileDesc** fds, const char* path, char* const* argv) {
  int rc = fds ? start(event, 3, nullptr, path, argv, nullptr, true, fds)
               : start(event, -1, nullptr, path, argv, nullptr, false, nullptr);
  return rc < 0 ? -1 : 0;
}

int Process::spawnv(SynchronizationEvent* event, int count, FileDesc** fds, const char* path, char* const* argv) {
  return start(event, count, fds, path, argv, nullptr, false, nullptr);
}

int Process::spawnve(SynchronizationEvent* event, int count, FileDesc** fds, const char* path, char* const* argv,
                     char* const* envp) {
  return start(event, count, fds, path, argv, envp, false, nullptr);
}

int Process::spawnl(SynchronizationEvent* event, int count, FileDesc** fds, const char* path, const char* arg0, ...) {
  std::vector<char*> args;
  va_list ap;
  va_start(ap, arg0);
  for (const char* a = arg0; a != nullptr; a = va_arg(ap, const char*)) args.push_back(const_cast<char*>(a));
  va_end(ap);
  args.push_back(nullptr);
  return start(event, count, fds, path, args.data(), nullptr, false, nullptr);
}

int Process::beginStart(const char* path, char* const* argv, char* const* envp) {
  if (path == nullptr || argv == nullptr || argv[0] == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (running()) {
    errno = EBUSY;  // one child at a time per object
    return -1;
  }
  // Everything the child reads is copied now: the caller's texts may go
  // before the exec has happened.
  path_ = path;
  arg_text_.clear();
  for (char* const* a = argv; *a != nullptr; ++a) arg_text_.emplace_back(*a);
  argv_.clear();
  for (std::string& a : arg_text_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  has_env_ = envp != nullptr;
  env_text_.clear();
  envp_.clear();
  for (char* const* e = envp; e != nullptr && *e != nullptr; ++e) env_text_.emplace_back(*e);
  for (std::string& e : env_text_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
  cred_ = vd::PreparedCred();
  return prepare() != 0 ? -1 : 0;
}

int Process::start(SynchronizationEvent* event, int count, FileDesc** fds, const char* path, char* const* argv,
                   char* const* envp, bool own_pipes, FileDesc** parent_ends) {
  if (beginStart(path, argv, envp) != 0) return -1;

  FileDesc* pipes[3][2] = {{nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}};
  std::vector<int> child_fds;
  if (own_pipes) {
    for (int i = 0; i < 3; ++i) {
      if (FileDesc::pipe(pipes[i]) != 0) {
        int err = errno;
        for (auto& end : pipes) {
          delete end[0];
          delete end[1];
        }
        errno = err;
        return -1;
      }
    }
    child_fds = {pipes[0][0]->fd(), pipes[1][1]->fd(), pipes[2][1]->fd()};
  } else if (fds != nullptr && count > 0) {
    for (int i = 0; i < count; ++i) child_fds.push_back(fds[i] ? fds[i]->fd() : -1);
  }

  pid_t pid = manager_->forkChild(this, event);
  if (pid == 0) runChild(static_cast<int>(child_fds.size()), child_fds.data());
  int err = errno;
  if (own_pipes) {
    // The parent keeps its ends only; the child's go now, so that the
    // parent sees end of file once the child has closed them.
    delete pipes[0][0];
    delete pipes[1][1];
    delete pipes[2][1];
    if (pid < 0) {
      delete pipes[0][1];
      delete pipes[1][0];
      delete pipes[2][0];
    } else {
      parent_ends[0] = pipes[0][1];
      parent_ends[1] = pipes[1][0];
      parent_ends[2] = pipes[2][0];
    }
  }
  errno = err;
  return pid;
}

int Process::spawnveShared(SynchronizationEvent* event, const char* path, char* const* argv, char* const* envp) {
  if (beginStart(path, argv, envp) != 0) return -1;
  // Everything the child uses is ready before the vfork: it shares this
  // memory until its exec and may only make system calls.
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return -1;
  const char* file = path_.c_str();
  char* const* av = argv_.data();
  char* const* env = has_env_ ? envp_.data() : environ;
  // No handler of this process may run in the child while it shares the
  // memory: every signal stays blocked until it has set all to default.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = manager_->spawnChild(this, event, [&](pid_t* out) {
    pid_t child = vfork();
    if (child == 0) {
      resetSignalActions();
      for (int fd = 0; fd < 3; ++fd) {
        if (dup2(devnull, fd) < 0) _exit(255);
      }
      cloexecFrom(3);
      // The system call itself: a sanitizer's wrapper of sigprocmask
      // leaves the mask alone in a child that shares its memory.
      unsigned long none[2] = {0, 0};
      syscall(SYS_rt_sigprocmask, SIG_SETMASK, none, nullptr, 8);
      execve(file, av, env);
      // As a forked child that cannot exec: the parent reads 256 - status
      // as the errno.
      _exit(errno == 0 ? 255 : (-errno) & 255);
    }
    if (child < 0) return errno;
    *out = child;
    return 0;
  });
  int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(devnull);
  errno = err;
  return pid;
}

void Process::runChild(int count, int* child_fds) {
  vd::enterChild(&cred_);
  resetSignals();
  if (setUpFds(count, child_fds) != 0) {
    init_failure();
    _exit(255);
  }
  cloexecFrom(count > 3 ? count : 3);
  if (initialize() != 0) {
    init_failure();
    _exit(255);
  }
  execIt();
  int err = errno;
  exec_failure();
  _exit(err == 0 ? 255 : (-err) & 255);
}

int Process::reportStdErr(FileDesc* fd, const char* label, int flag, string& text) {
  if (fd == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (label == nullptr) label = "";
  int total = 0;
  std::string pending;
  char buf[4096];
  int rc = 0;
  for (;;) {
    ssize_t got = fd->read(buf, sizeof buf);
    if (got <= 0) {
      rc = got;
      break;
    }
    total += static_cast<int>(got);
    pending.append(buf, static_cast<size_t>(got));
    if (flag) text += string(buf, static_cast<int>(got));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      dprintfx(D_ALWAYS, "%s: %s\n", label, pending.substr(0, nl).c_str());
      pending.erase(0, nl + 1);
    }
  }
  int err = errno;
  if (!pending.empty()) dprintfx(D_ALWAYS, "%s: %s\n", label, pending.c_str());
  if (rc < 0) {
    errno = err;
    return -1;
  }
  return total;
}
