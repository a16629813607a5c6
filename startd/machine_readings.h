// MachineReadings: what the machine daemon reads of its machine at every
// poll: the 1-minute load, memory and swap, paging counters, large pages,
// the online CPUs, the architecture and the free space of the execute and
// temporary folders. Every reading comes from /proc, uname and statvfs; one
// that cannot be read stays 0 (and is logged by the caller's poll only
// through the figures it reports). Any thread; no state.
#ifndef STARTD_MACHINE_READINGS_H
#define STARTD_MACHINE_READINGS_H

#include <map>
#include <string>

namespace startd {

struct MachineReadings {
  double load1 = 0;                // /proc/loadavg, first figure
  long long memTotalKb = 0;        // MemTotal
  long long memAvailableKb = 0;    // MemAvailable
  long long swapTotalKb = 0;       // SwapTotal
  long long swapFreeKb = 0;        // SwapFree
  long long hugePagesTotal = 0;    // HugePages_Total
  long long hugePagesFree = 0;     // HugePages_Free
  long long hugePageSizeKb = 0;    // Hugepagesize
  long long pagesFreed = 0;        // /proc/vmstat pgfree
  long long pagesPagedIn = 0;      // pgpgin
  long long pagesPagedOut = 0;     // pgpgout
  long long pagesScanned = 0;      // the sum of the pgscan_* counters
  int cpus = 0;                    // online CPUs
  std::string arch;                // uname machine
  long long diskKb = 0;            // free KB of the execute folder (f_bavail)
  long long tmpKb = 0;             // free KB of /tmp

  // Free virtual memory: MemAvailable + SwapFree, KB.
  long long virtualMemoryKb() const { return memAvailableKb + swapFreeKb; }
};

// Reads the machine now; `executeDir` is EXECUTE.
MachineReadings readMachine(const std::string& executeDir);

// The parsers, for the tests. The first figure of a /proc/loadavg text
// (false when there is none); "Key: value [kB]" or "key value" lines into
// key -> value (lines of another form are skipped).
bool parseLoadAverage(const std::string& text, double* load1);
std::map<std::string, long long> parseKeyValues(const std::string& text);
// Free KB for unprivileged users on the file system of `path`; 0 when it
// cannot be read.
long long freeKb(const std::string& path);

}  // namespace startd

#endif
