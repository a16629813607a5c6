#include "startd/starter_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "startd/step_manager.h"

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

}  // namespace startd
