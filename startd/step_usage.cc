#include "startd/step_usage.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace startd {

namespace {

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
      u.ok = true;
    }
  }
  readNumber(group + "/memory.current", &u.memoryBytes);
  readNumber(group + "/memory.peak", &u.peakBytes);
  return u;
}

double sessionCpuSeconds(pid_t sid) {
  if (sid <= 0) return 0;
  long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) ticks = 100;
  double total = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string text;
    std::getline(in, text);
    // The command may hold spaces and parentheses: fields count from the
    // last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream f(text.substr(close + 2));
    std::string field;
    long long values[15] = {};
    // Field 3 is the first after the command.
    for (int i = 3; i <= 17 && (f >> field); ++i) values[i - 3] = atoll(field.c_str());
    long long session = values[6 - 3];
    if (session != sid) continue;
    total += static_cast<double>(values[14 - 3] + values[15 - 3] + values[16 - 3] + values[17 - 3]) / ticks;
  }
  closedir(d);
  return total;
}

double stepCpuSeconds(const std::string& group, pid_t starterPid) {
  CgroupUsage u = readCgroupUsage(group);
  if (u.ok) return static_cast<double>(u.cpuUsec) / 1e6;
  return sessionCpuSeconds(starterPid);
}

}  // namespace startd
