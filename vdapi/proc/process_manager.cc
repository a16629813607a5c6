#include "vdapi/proc/process_manager.h"

#include <sys/resource.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "vdapi/log/dprintf.h"
#include "vdapi/proc/process.h"
#include "vdapi/sync/blocking_region.h"
#include "vdapi/sync/synchronization_event.h"

ProcessManager* ProcessQueuedInterrupt::process_manager = nullptr;

namespace {

int g_ready_write = -1;
struct sigaction g_old_chld;

// SIGCHLD: one byte into the self-pipe (non-blocking: a full pipe already
// says enough), then whatever handler the program had.
void onChild(int sig, siginfo_t* info, void* context) {
  int saved = errno;
  if (g_ready_write >= 0) {
    char c = 'c';
    ssize_t rc = write(g_ready_write, &c, 1);
    (void)rc;
  }
  if (g_old_chld.sa_flags & SA_SIGINFO) {
    if (g_old_chld.sa_sigaction) g_old_chld.sa_sigaction(sig, info, context);
  } else if (g_old_chld.sa_handler != SIG_DFL && g_old_chld.sa_handler != SIG_IGN) {
    g_old_chld.sa_handler(sig);
  }
  errno = saved;
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

void ProcessQueuedInterrupt::initStatics() {
  static std::once_flag once;
  std::call_once(once, [] { process_manager = new ProcessManager; });  // lives to the end
}

ProcessManager::ProcessManager() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    ready_read_ = fds[0];
    g_ready_write = fds[1];
  }
  struct sigaction sa;
  sigemptyset(&sa.sa_mask);
  sa.sa_sigaction = onChild;
  // Without SIGCHLD set to be ignored: that would make the kernel reap the
  // children itself, and no status could be read.
  sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, &g_old_chld);
  if (!(g_old_chld.sa_flags & SA_SIGINFO) && g_old_chld.sa_handler == SIG_IGN) g_old_chld.sa_handler = SIG_DFL;
}

pid_t ProcessManager::forkChild(Process* p, SynchronizationEvent* event) {
  std::unique_lock<std::mutex> lk(lock_);
  // A start of an object whose last end is still being delivered elsewhere
  // waits for that delivery: it still reads the object.
  while (deliveringElsewhereLocked(p)) awaitDeliveries(lk, p);
  if (ownsLocked(p)) {
    errno = EBUSY;
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // The child never touches the manager again; its copy of the lock
    // stays as it is.
    lk.release();
    return 0;
  }
  if (pid < 0) return -1;
  children_[pid] = Child{p, event, openPidfd(pid)};
  p->pid_.store(pid);
  p->status_.store(0);
  return pid;
}

pid_t ProcessManager::spawnChild(Process* p, SynchronizationEvent* event, const std::function<int(pid_t*)>& spawn) {
  std::unique_lock<std::mutex> lk(lock_);
  while (deliveringElsewhereLocked(p)) awaitDeliveries(lk, p);
  if (ownsLocked(p)) {
    errno = EBUSY;
    return -1;
  }
  pid_t pid = -1;
  if (int rc = spawn(&pid)) {
    errno = rc;
    return -1;
  }
  children_[pid] = Child{p, event, openPidfd(pid)};
  p->pid_.store(pid);
  p->status_.store(0);
  return pid;
}

bool ProcessManager::collectLocked(pid_t pid, int status, const struct rusage* usage, std::vector<Child>& out) {
  auto it = children_.find(pid);
  if (it == children_.end()) return false;
  Child c = it->second;
  children_.erase(it);
  if (c.pidfd >= 0) ::close(c.pidfd);
  c.pidfd = -1;
  if (c.process != nullptr) {
    c.process->status_.store(status);
    if (usage) c.process->usage_ = *usage;
    deliveries_.push_back(new Delivery{c.process, std::this_thread::get_id(), false});
  }
  out.push_back(c);
  return true;
}

void ProcessManager::deliver(const Child& c) {
  if (c.process == nullptr) return;  // an orphan: nobody to tell
  Delivery* mine = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (Delivery* d : deliveries_) {
      if (d->process == c.process && d->thread == std::this_thread::get_id()) {
        mine = d;
        break;
      }
    }
  }
  // An earlier delivery of this pass may have deleted the object, and
  // terminated() may delete its own: after that neither it nor an event it
  // owned may be touched.
  auto gone = [&] {
    std::lock_guard<std::mutex> guard(lock_);
    return mine == nullptr || mine->deleted;
  };
  if (!gone()) c.process->terminated();
  // The event last, while the delivery still counts: a waiter that wakes
  // and deletes the object waits in its destructor until the post is over.
  if (!gone() && c.event != nullptr) c.event->post_ready();
  std::lock_guard<std::mutex> guard(lock_);
  for (size_t i = 0; i < deliveries_.size(); ++i) {
    if (deliveries_[i] == mine) {
      deliveries_.erase(deliveries_.begin() + static_cast<long>(i));
      break;
    }
  }
  delete mine;
  delivered_.notify_all();
}

namespace {

// wait4 for one pid without blocking: its pid when it has ended (with its
// status and resource usage), 0 when it runs, -1 when it is no longer ours
// (other code reaped it).
pid_t tryReap(pid_t pid, int* status, struct rusage* usage) {
  pid_t r;
  do {
    r = wait4(pid, status, WNOHANG, usage);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

void ProcessManager::reapLocked(pid_t pid, std::vector<Child>& ended) {
  int status = 0;
  struct rusage usage {};
  pid_t r = tryReap(pid, &status, &usage);
  if (r == pid) {
    collectLocked(pid, status, &usage, ended);
  } else if (r < 0) {
    dprintfx(D_ALWAYS, "Process manager: child %d was reaped elsewhere; its status is lost.\n", pid);
    collectLocked(pid, -1, nullptr, ended);
  }
}

int ProcessManager::reapOne(pid_t pid) {
  std::vector<Child> ended;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (children_.find(pid) != children_.end()) reapLocked(pid, ended);
  }
  for (const Child& c : ended) deliver(c);
  return static_cast<int>(ended.size());
}

int ProcessManager::childSignal() {
  char drain[64];
  while (ready_read_ >= 0 && read(ready_read_, drain, sizeof drain) > 0) {
  }
  std::vector<Child> ended;
  {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<pid_t> pids;
    for (const auto& entry : children_) pids.push_back(entry.first);
    for (pid_t pid : pids) reapLocked(pid, ended);
  }
  for (const Child& c : ended) deliver(c);
  return static_cast<int>(ended.size());
}

bool ProcessManager::deliveringElsewhereLocked(const Process* p) const {
  for (const Delivery* d : deliveries_)
    if (d->process == p && !d->deleted && d->thread != std::this_thread::get_id()) return true;
  return false;
}

void ProcessManager::awaitDeliveries(std::unique_lock<std::mutex>& lk, const Process* p) {
  lk.unlock();
  {
    vd::BlockingRegion region;
    std::unique_lock<std::mutex> inner(lock_);
    delivered_.wait(inner, [&] { return !deliveringElsewhereLocked(p); });
  }
  lk.lock();
}

bool ProcessManager::ownsLocked(const Process* p) const {
  auto it = children_.find(p->pid());
  return it != children_.end() && it->second.process == p;
}

int ProcessManager::waitFor(Process* p, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    pid_t pid;
    int fd = -1;
    {
      std::unique_lock<std::mutex> lk(lock_);
      while (!ownsLocked(p) && deliveringElsewhereLocked(p)) awaitDeliveries(lk, p);
      if (!ownsLocked(p)) {
        if (p->pid() < 0) {
          errno = ECHILD;
          return -1;
        }
        return 0;  // ended, and terminated() has returned
      }
      pid = p->pid();
      // A copy of the pidfd: a reap on another thread closes the original
      // while this one may still poll it.
      int pidfd = children_[pid].pidfd;
      if (pidfd >= 0) fd = fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    }
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = left <= 0 ? 0 : static_cast<int>(left);
    }
    if (wait_ms != 0) {
      vd::BlockingRegion region;
      if (fd >= 0) {
        struct pollfd pfd = {fd, POLLIN, 0};
        poll(&pfd, 1, wait_ms);
      } else {
        // No pidfd from this kernel: look again in short steps.
        poll(nullptr, 0, wait_ms < 0 || wait_ms > 20 ? 20 : wait_ms);
      }
    }
    if (fd >= 0) ::close(fd);
    reapOne(pid);
    if (wait_ms == 0) {
      std::lock_guard<std::mutex> guard(lock_);
      if (ownsLocked(p)) {
        errno = ETIMEDOUT;
        return -1;
      }
    }
  }
}

void ProcessManager::forget(Process* p) {
  std::unique_lock<std::mutex> lk(lock_);
  for (auto& entry : children_) {
    if (entry.second.process == p) {
      entry.second.process = nullptr;  // reaped later, status dropped
      entry.second.event = nullptr;
    }
  }
  while (deliveringElsewhereLocked(p)) awaitDeliveries(lk, p);
  for (Delivery* d : deliveries_)
    if (d->process == p) d->deleted = true;  // deleted inside its own terminated()
}

bool ProcessManager::running(const Process* p) {
  std::lock_guard<std::mutex> guard(lock_);
  return ownsLocked(p);
}

int ProcessManager::signalChild(const Process* p, int sig) {
  // Under the lock the child cannot be reaped, so its pid cannot have
  // passed to another process.
  std::lock_guard<std::mutex> guard(lock_);
  auto it = children_.find(p->pid());
  if (it == children_.end() || it->second.process != p) {
    errno = ESRCH;
    return -1;
  }
  return ::kill(it->first, sig);
}

int ProcessManager::childCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(children_.size());
}
