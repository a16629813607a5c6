#include "startd/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace startd {
namespace {

// Reads /proc/<pid>/stat: the state (field 3), the session (field 6) and
// the start time (field 22). The command name (field 2) may hold blanks
// and parentheses, so the fields are counted after its last ')'.
bool readStat(pid_t pid, pid_t* session, long long* start, char* state = nullptr) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  char* p = strrchr(buf, ')');
  if (!p) return false;
  // After ')': field 3 (state) is the first.
  if (state) *state = p[1] == ' ' ? p[2] : '\0';
  int field = 2;
  long long values[23] = {};
  char* save = nullptr;
  for (char* tok = strtok_r(p + 1, " ", &save); tok && field < 22; tok = strtok_r(nullptr, " ", &save)) {
    ++field;
    values[field] = strtoll(tok, nullptr, 10);
  }
  if (field < 22) return false;
  if (session) *session = static_cast<pid_t>(values[6]);
  if (start) *start = values[22];
  return true;
}

// True when the process at `sid` is the ended starter itself, started at
// `since`: a zombie nobody reaped yet. Its pid cannot serve another process
// before it is reaped, so its session is still the starter's. (An adopted
// starter is not this daemon's child, and a parent such as process 1 of a
// container may never reap it.)
bool endedLeader(pid_t sid, long long since) {
  long long start = -1;
  char state = '\0';
  return readStat(sid, nullptr, &start, &state) && state == 'Z' && start == since;
}

}  // namespace

long long processStartTime(pid_t pid) {
  long long start = -1;
  if (!readStat(pid, nullptr, &start)) return -1;
  return start;
}

std::vector<pid_t> sessionProcesses(pid_t sid, long long since) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  const pid_t self = getpid();
  while (dirent* e = readdir(d)) {
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    // getsid is a plain system call; the text of /proc/<pid>/stat costs
    // the kernel far more, so it is read only for the session's members.
    if (pid == self || ::getsid(pid) != sid) continue;
    pid_t session = 0;
    long long start = 0;
    if (!readStat(pid, &session, &start)) continue;
    if (session == sid && start >= since) out.push_back(pid);
  }
  closedir(d);
  return out;
}

int killLeftovers(pid_t sid, long long since, int rounds) {
  if (sid <= 1) return 0;
  int signalled = 0;
  for (int round = 0; round < rounds; ++round) {
    // A live process with the session's id as its pid: either the starter
    // itself or a newcomer that reused the pid.
    if ((::kill(sid, 0) == 0 || errno == EPERM) && !endedLeader(sid, since)) return signalled;
    // Zombies, the ended starter's among them, are dead already: only
    // live members of the session are killed and waited for.
    std::vector<pid_t> pids;
    for (pid_t p : sessionProcesses(sid, since)) {
      char state = '\0';
      if (p != sid && readStat(p, nullptr, nullptr, &state) && state != 'Z') pids.push_back(p);
    }
    if (pids.empty()) return signalled;
    for (pid_t p : pids) {
      if (::kill(p, SIGKILL) == 0) ++signalled;
    }
    usleep(20000);
  }
  return signalled;
}

}  // namespace startd
