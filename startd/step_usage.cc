/*
 * CPU and memory figures are read from two sources: the files of a control group, and the stat
 * entries under /proc. Both stepCpuSeconds and captureCpu try the group first and scan /proc for
 * the starter's session only when the group gave no CPU figure. No state is kept between calls, so
 * every result is a fresh reading, and processes may come or go while a scan runs.
 */
#include "startd/step_usage.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace startd {

namespace {

// Writes *v only after a number was parsed, so a missing file leaves the caller's default in
// place.
bool readNumber(const std::string& path, long long* v) {
  std::ifstream in(path);
  long long x = 0;
  if (!(in >> x)) return false;
  *v = x;
  return true;
}

}  // namespace

CgroupUsage readCgroupUsage(const std::string& group) {
  CgroupUsage u;
  if (group.empty()) return u;
  std::ifstream in(group + "/cpu.stat");
  std::string key;
  long long v = 0;
  while (in >> key >> v) {
    if (key == "usage_usec") {
      u.cpuUsec = v;
      // Only the CPU line decides ok; a memory file that cannot be read just leaves its 0.
      u.ok = true;
    }
  }
  readNumber(group + "/memory.current", &u.memoryBytes);
  readNumber(group + "/memory.peak", &u.peakBytes);
  return u;
}

namespace {

// The fields of /proc/<pid>/stat a session's CPU is read from.
struct ProcTimes {
  long long session = 0;
  long long utime = 0, stime = 0, cutime = 0, cstime = 0;  // clock ticks
};

bool readProcTimes(const char* pid, ProcTimes* out) {
  std::ifstream in(std::string("/proc/") + pid + "/stat");
  std::string text;
  std::getline(in, text);
  // The command may hold spaces and parentheses: fields count from the
  // last ')'.
  size_t close = text.rfind(')');
  // A text ending right after ") " still passes: substr at the very end gives an empty string, and
  // every field then reads 0.
  if (close == std::string::npos || close + 2 > text.size()) return false;
  std::istringstream f(text.substr(close + 2));
  std::string field;
  long long values[15] = {};
  // Field 3 is the first after the command.
  for (int i = 3; i <= 17 && (f >> field); ++i) values[i - 3] = atoll(field.c_str());
  // Field n sits at index n - 3, so utime, field 14, is values[11].
  out->session = values[6 - 3];
  out->utime = values[14 - 3];
  out->stime = values[15 - 3];
  out->cutime = values[16 - 3];
  out->cstime = values[17 - 3];
  return true;
}

long long ticksToUsec(long long ticks) {
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  // At 100 ticks a second, 250 ticks give 2500000 microseconds.
  return ticks * 1000000 / hz;
}

// The user and system CPU of the processes of session `sid`, ended
// children included.
CpuTimes sessionCpu(pid_t sid) {
  CpuTimes t;
  if (sid <= 0) return t;
  DIR* d = opendir("/proc");
  if (!d) return t;
  long long user = 0, system = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    ProcTimes p;
    // A process can end between readdir and the open; it is then skipped.
    if (!readProcTimes(e->d_name, &p) || p.session != sid) continue;
    user += p.utime + p.cutime;
    system += p.stime + p.cstime;
  }
  closedir(d);
  t.userUsec = ticksToUsec(user);
  t.systemUsec = ticksToUsec(system);
  return t;
}

}  // namespace

double sessionCpuSeconds(pid_t sid) {
  CpuTimes t = sessionCpu(sid);
  return static_cast<double>(t.userUsec + t.systemUsec) / 1e6;
}

void captureCpu(const std::string& group, pid_t starterPid, CpuTimes* step, CpuTimes* starter) {
  *step = CpuTimes();
  *starter = CpuTimes();
  ProcTimes own;
  if (starterPid > 0 && readProcTimes(std::to_string(starterPid).c_str(), &own)) {
    // The starter's cutime and cstime are left out here, so its reaped children stay in the step's
    // share.
    starter->userUsec = ticksToUsec(own.utime);
    starter->systemUsec = ticksToUsec(own.stime);
  }
  CpuTimes all;
  bool fromGroup = false;
  if (!group.empty()) {
    std::ifstream in(group + "/cpu.stat");
    std::string key;
    long long v = 0;
    while (in >> key >> v) {
      if (key == "user_usec") all.userUsec = v, fromGroup = true;
      if (key == "system_usec") all.systemUsec = v;
    }
  }
  if (!fromGroup) all = sessionCpu(starterPid);
  // The two readings are taken at different moments and in different units (ticks against
  // microseconds), so the difference can fall below zero: 9000 less 10000 is reported as 0.
  step->userUsec = std::max(0LL, all.userUsec - starter->userUsec);
  step->systemUsec = std::max(0LL, all.systemUsec - starter->systemUsec);
}

double stepCpuSeconds(const std::string& group, pid_t starterPid) {
  CgroupUsage u = readCgroupUsage(group);
  if (u.ok) return static_cast<double>(u.cpuUsec) / 1e6;
  return sessionCpuSeconds(starterPid);
}

}  // namespace startd
