// What the machine daemon reports of its CPUs: the online CPUs and one MCM
// per NUMA node (its CPUs that are online), or a single MCM 0 of every
// online CPU on a kernel without NUMA nodes. Read from a sysfs tree at
// start-up and on SIGHUP. No CPU is ever reported in use: nothing binds a
// step to CPUs here (docs/startd.md). Pure readers; any thread.
#ifndef STARTD_CPU_LAYOUT_H
#define STARTD_CPU_LAYOUT_H

#include <string>
#include <utility>
#include <vector>

class CpuManager;

namespace startd {

struct CpuLayout {
  std::vector<int> online;                             // sorted
  std::vector<std::pair<int, std::vector<int>>> mcms;  // node number, its online CPUs
};

// Reads `<sysRoot>/devices/system/cpu/online` and the nodes under
// `<sysRoot>/devices/system/node/` ("/sys" on a machine; a test's fake
// tree). A missing online list gives no CPU and no MCM.
CpuLayout readCpuLayout(const std::string& sysRoot);

// A new CPU manager of `layout` (the caller owns it).
CpuManager* makeCpuManager(const CpuLayout& layout);

}  // namespace startd

#endif
