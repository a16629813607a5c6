/*
 * Samples the system's /proc text files, processor count, architecture and free disk space into
 * one plain record. readMachine() reads each text whole and hands it to a parser, then picks
 * figures by key, so a missing file or key ends as 0 instead of an error. Nothing is cached
 * between calls.
 */
#include "startd/machine_readings.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace startd {

namespace {

std::string readText(const char* path) {
  // Streams to the end instead of asking for a size, since /proc files report a size of 0. A file
  // that cannot be opened gives an empty string.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

long long valueOf(const std::map<std::string, long long>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

bool parseLoadAverage(const std::string& text, double* load1) {
  char* end = nullptr;
  double v = strtod(text.c_str(), &end);
  // strtod leaves `end` at the start when it finds no number; *load1 is then untouched and keeps
  // the caller's default.
  if (end == text.c_str() || v < 0) return false;
  *load1 = v;
  return true;
}

// "MemTotal:   2048 kB" is cut at the colon, the spaces are skipped, and strtoll stops before the
// unit, giving 2048. A line whose value has no digits is dropped, and a repeated key keeps the
// last value.
std::map<std::string, long long> parseKeyValues(const std::string& text) {
  std::map<std::string, long long> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t sep = line.find_first_of(": ");
    if (sep == std::string::npos || sep == 0) continue;
    std::string key = line.substr(0, sep);
    const char* rest = line.c_str() + sep + 1;
    while (*rest == ' ' || *rest == ':' || *rest == '\t') ++rest;
    char* end = nullptr;
    long long v = strtoll(rest, &end, 10);
    if (end == rest) continue;
    out[key] = v;
  }
  return out;
}

long long freeKb(const std::string& path) {
  struct statvfs s;
  if (path.empty() || statvfs(path.c_str(), &s) != 0) return 0;
  // Multiplies before dividing: 1000 blocks of 512 bytes are 500 KB, whereas 512 / 1024 first
  // would give 0. The casts make the product 64-bit.
  return static_cast<long long>(s.f_bavail) * static_cast<long long>(s.f_frsize) / 1024;
}

MachineReadings readMachine(const std::string& executeDir) {
  MachineReadings r;
  parseLoadAverage(readText("/proc/loadavg"), &r.load1);
  auto mem = parseKeyValues(readText("/proc/meminfo"));
  r.memTotalKb = valueOf(mem, "MemTotal");
  r.memAvailableKb = valueOf(mem, "MemAvailable");
  r.swapTotalKb = valueOf(mem, "SwapTotal");
  r.swapFreeKb = valueOf(mem, "SwapFree");
  r.hugePagesTotal = valueOf(mem, "HugePages_Total");
  r.hugePagesFree = valueOf(mem, "HugePages_Free");
  r.hugePageSizeKb = valueOf(mem, "Hugepagesize");
  auto vm = parseKeyValues(readText("/proc/vmstat"));
  r.pagesFreed = valueOf(vm, "pgfree");
  r.pagesPagedIn = valueOf(vm, "pgpgin");
  r.pagesPagedOut = valueOf(vm, "pgpgout");
  for (const auto& [key, v] : vm) {
    // rfind() with position 0 matches at the start only, so this is a prefix test.
    if (key.rfind("pgscan", 0) == 0) r.pagesScanned += v;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  r.cpus = n > 0 ? static_cast<int>(n) : 1;
  struct utsname u;
  if (uname(&u) == 0) r.arch = u.machine;
  r.diskKb = freeKb(executeDir);
  r.tmpKb = freeKb("/tmp");
  return r;
}

}  // namespace startd
