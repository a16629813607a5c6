#include "startd/starter_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "startd/leftovers.h"
#include "startd/step_manager.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/sync/thread.h"

namespace startd {

std::vector<std::string> starterArguments(const std::string& starter, const std::string& comm,
                                          const std::string& stepId, bool recovery, const std::string& coreDir) {
  std::vector<std::string> argv = {starter, "-p", "122", "-c", comm};
  if (!stepId.empty()) {
    if (recovery) argv.push_back("-r");
    argv.push_back("-s");
    argv.push_back(stepId);
  }
  if (!coreDir.empty()) {
    argv.push_back("-C");
    argv.push_back(coreDir);
  }
  return argv;
}

std::vector<std::string> starterEnvironment() {
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  for (const char* name : {"VANDL_CONFIG", "VANDL_HOSTNAME", "TZ", "LANG", "MUNGE_SOCKET"}) {
    const char* v = getenv(name);
    if (v && *v) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

int StarterProcess::launch(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> a;
  for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  std::vector<char*> e;
  for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  // A starter that joins no control group needs nothing done before its
  // exec, so it starts without a copy of this daemon's memory: the copy
  // and its release at the exec cost more processor time than anything
  // else in the starter's start.
  if (procs_.empty()) return spawnveShared(nullptr, argv[0].c_str(), a.data(), e.data());
  FileDesc* none[3] = {nullptr, nullptr, nullptr};
  return spawnve(nullptr, 3, none, argv[0].c_str(), a.data(), e.data());
}

int StarterProcess::initialize() {
  if (procs_.empty()) return 0;
  // "0" moves the writer itself. A starter that cannot join still runs:
  // its leftovers are then found by its session.
  int fd = ::open(procs_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = ::write(fd, "0", 1);
    (void)n;
    ::close(fd);
  }
  return 0;
}

void StarterProcess::terminated() {
  manager_.starterEnded(this, waitStatus());
  delete this;
}

bool sameLiveProcess(pid_t pid, long long startTime) {
  if (pid <= 0 || startTime <= 0 || processStartTime(pid) != startTime) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool StarterProcess::adopt(pid_t pid, long long startTime) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  // Checked again with the descriptor held: the pid cannot be reused for
  // another process while it is open, so the one watched is the one seen.
  if (!sameLiveProcess(pid, startTime)) {
    ::close(fd);
    return false;
  }
  adopted_pid_ = pid;
  start_time_ = startTime;
  pidfd_ = fd;
  ThreadAttrs attrs;
  int rc = Thread::start(attrs, &StarterProcess::watchAdopted, this, 0, "adopted starter");
  if (rc < 0 && rc != Thread::kQueued) {
    ::close(fd);
    pidfd_ = -1;
    return false;
  }
  return true;
}

void StarterProcess::watchAdopted(void* self) {
  auto* p = static_cast<StarterProcess*>(self);
  pollfd pf = {p->pidfd_, POLLIN, 0};
  while (poll(&pf, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(p->pidfd_);
  p->pidfd_ = -1;
  Thread::gainControl();
  p->manager_.starterEnded(p, -1);
  delete p;
}

}  // namespace startd
