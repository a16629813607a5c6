// Whole machines of a test cluster under their masters: vdctl start and
// stop as a machine, the readiness test, and the sweep of what is left.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/test_cluster.h"

namespace vd_test {
namespace {

const std::string kVdctl = std::string(VD_TEST_BIN_DIR) + "/vdctl";

// The -1 test comes first because -1 is waitExit()'s "still running", not a wait status the W
// macros may decode. Otherwise 256 reads as "exit 1" and 9 as "signal 9".
std::string statusText(int status) {
  if (status == -1) return "still running";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The "KEY=value" entries of a process's environment.
std::vector<std::string> environmentOf(pid_t pid) {
  // /proc shows the environment the process was given at exec, so a later setenv() in it is not
  // seen. An unreadable file gives no entries, and the process then matches nothing by itself.
  std::string text = TestCluster::read("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> entries;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    entries.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

// Every process's parent, zombies left out.
std::map<pid_t, pid_t> processParents() {
  std::map<pid_t, pid_t> parents;
  DIR* d = opendir("/proc");
  if (d == nullptr) return parents;
  while (dirent* e = readdir(d)) {
    pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    // atoi() gives 0 for names that are not numbers, such as "self", so only process directories
    // pass.
    if (pid <= 0) continue;
    std::string stat = TestCluster::read("/proc/" + std::to_string(pid) + "/stat");
    // In "12 (a) b) S 1 ..." the last ')' ends the name: the state is 2 characters after it and
    // the parent's pid 4 after it. A process that ended since readdir() reads as "" and is
    // skipped.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    if (state == 'Z' || state == 'X') continue;
    parents[pid] = static_cast<pid_t>(atoi(stat.c_str() + close + 4));
  }
  closedir(d);
  return parents;
}

// Every thread's stack of a process that would not stop, into a file of
// its machine's log folder, which a failed test prints: a hang is then
// seen where it happened, also on a machine we cannot reach.
void saveStacks(pid_t pid, const std::string& file) {
  if (access("/usr/bin/gdb", X_OK) != 0) return;
  // The bound keeps a stuck gdb from hanging the test. The path stands in single quotes for the
  // shell, so it must hold none itself.
  std::string c = "timeout 60 /usr/bin/gdb -q -nx -batch -p " + std::to_string(pid) +
                  " -ex 'set print frame-arguments none' -ex 'thread apply all bt 16' > '" + file + "' 2>&1";
  int rc = system(c.c_str());
  (void)rc;
}

// Machines {1, 3} give "node1,node3" under the default prefix; an empty list gives "".
std::string joinNames(const TestCluster& c, const std::vector<int>& machines) {
  std::string list;
  for (int m : machines) list += (list.empty() ? "" : ",") + c.name(m);
  return list;
}

}  // namespace

std::string TestCluster::vdctl(int i, const std::vector<std::string>& words, double seconds) {
  ClusterProgram* p = start(i, kVdctl, words);
  if (p == nullptr) return "vdctl could not be started";
  int status = p->waitExit(seconds);
  // `status` stays -1 after this stop, so the message says "still running" rather than naming the
  // signal that ended vdctl.
  if (status == -1) p->stop(1);
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  std::string line;
  for (const std::string& w : words) line += " " + w;
  return "vdctl" + line + " on " + name(i) + ": " + statusText(status) + "; it said:\n" + read(p->outputFile());
}

std::string TestCluster::startMachine(int i, const std::vector<std::string>& words) {
  // The machine is noted before vdctl runs, and once only, so that stopMachines() also cleans up
  // after a start that failed halfway.
  if (std::find(started_machines_.begin(), started_machines_.end(), i) == started_machines_.end())
    started_machines_.push_back(i);
  return vdctl(i, words);
}

std::string TestCluster::stopMachine(int i, double seconds) {
  std::string why = vdctl(i, {"stop"});
  // The clock starts after vdctl has returned, so its own 60 second bound comes on top of
  // `seconds`. The wait happens even when vdctl failed, and its error is returned even if every
  // process is gone by then.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<pid_t> left;
  for (;;) {
    left = processes(i);
    if (left.empty()) return why;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string names;
  for (pid_t pid : left) {
    std::string cmd = read("/proc/" + std::to_string(pid) + "/cmdline");
    // The arguments in cmdline are separated by NUL bytes, which would garble the message.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    names += "\n  " + std::to_string(pid) + " " + cmd;
    saveStacks(pid, logDir(i) + "/stacks." + std::to_string(pid));
  }
  return why + (why.empty() ? "" : "\n") + name(i) + " still runs after " + std::to_string(seconds) +
         " s:" + names;
}

std::string TestCluster::waitReady(const std::vector<int>& startds, const std::vector<int>& schedds,
                                   double seconds, int from) {
  std::vector<std::string> args = {"-w", std::to_string(seconds), "-m", joinNames(*this, startds), "-s",
                                   joinNames(*this, schedds)};
  ClusterProgram* p = start(from, VD_TEST_CLUSTER_READY, args);
  if (p == nullptr) return "cluster_ready could not be started";
  // The program gets `seconds` as its own bound; the 30 more let it finish by itself and print its
  // last answer before it is stopped here.
  int status = p->waitExit(seconds + 30);
  if (status == -1) p->stop(1);
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "cluster_ready: " + statusText(status) + ":\n" + read(p->outputFile());
}

bool waitStopped(pid_t pid, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No line means the process is gone, so waiting longer is pointless.
    if (!std::getline(in, line)) return false;
    // The state follows the name, which is in parentheses and may hold any
    // character: it is read after the last ')'.
    size_t close = line.rfind(')');
    // Capital 'T' is a stop by a signal; a stop under a tracer shows as 't' and does not count.
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Works on one snapshot of the process table, so a process started later is missed. An excepted
// process is never in `found`, so descendants are not followed through it; its child is found only
// by its own environment or another found ancestor.
std::vector<pid_t> processesOf(const std::string& config, const std::string& host, const std::set<pid_t>& except) {
  std::map<pid_t, pid_t> parents = processParents();
  const std::string config_entry = "VANDL_CONFIG=" + config;
  const std::string host_entry = "VANDL_HOSTNAME=" + host;
  std::set<pid_t> found;
  for (const auto& [pid, parent] : parents) {
    if (except.count(pid) != 0) continue;
    bool mine = false, here = host.empty();
    for (const std::string& e : environmentOf(pid)) {
      if (e == config_entry) mine = true;
      if (!host.empty() && e == host_entry) here = true;
    }
    if (mine && here) found.insert(pid);
  }
  // Their descendants, whatever their environment: a job's processes.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : parents) {
      if (except.count(pid) == 0 && found.count(pid) == 0 && found.count(parent) != 0) {
        found.insert(pid);
        grew = true;
      }
    }
  }
  return {found.begin(), found.end()};
}

std::vector<pid_t> TestCluster::processes(int i) const {
  // The test process must be left out whatever its environment holds, since killLeftovers() sends
  // SIGKILL to all that is returned.
  std::set<pid_t> own = {getpid()};
  for (const auto& p : programs_) own.insert(p->pid());
  return processesOf(config_, i > 0 ? name(i) : std::string(), own);
}

std::string TestCluster::programOf(pid_t pid) {
  char exe[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
  if (n <= 0) return "";
  std::string path(exe, static_cast<size_t>(n));
  // The kernel adds this to the link's target once the file is unlinked; without the cut, a daemon
  // whose program file was removed would not be recognised.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return path.substr(path.rfind('/') + 1);
}

pid_t TestCluster::daemonPid(int i, const std::string& program) const {
  // Pids grow, but wrap: the oldest is the one started first.
  pid_t found = -1;
  // Larger than any real start time, so the first match is taken. On a tie the lower pid stays, as
  // processes() returns them in ascending order.
  unsigned long long first = ~0ULL;
  for (pid_t pid : processes(i)) {
    if (programOf(pid) != program) continue;
    std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long started = 0;
    // The text after the name begins with field 3, the state, hence k = 3; field 22 is the start
    // time in clock ticks since boot.
    for (int k = 3; k <= 22 && fields >> field; ++k)
      if (k == 22) started = std::stoull(field);
    if (started < first) {
      first = started;
      found = pid;
    }
  }
  return found;
}

// The count is of the processes found and signalled; nothing here waits for them to go.
int TestCluster::killLeftovers() {
  std::vector<pid_t> left = processes();
  for (pid_t pid : left) kill(pid, SIGKILL);
  return static_cast<int>(left.size());
}

void TestCluster::stopMachines() {
  if (started_machines_.empty()) return;
  std::vector<int> machines;
  // Emptying the member first makes a second call return at once.
  machines.swap(started_machines_);
  for (int i : machines) {
    // A machine the test has already stopped needs no second vdctl.
    if (processes(i).empty()) continue;
    std::string why = stopMachine(i, 30);
    if (!why.empty()) std::cerr << "stopping the test cluster: " << why << "\n";
  }
  // Runs after every orderly stop, for what outlived it on any machine of the cluster.
  if (int killed = killLeftovers(); killed > 0)
    std::cerr << "stopping the test cluster: signal 9 to " << killed << " leftover processes\n";
}

}  // namespace vd_test
