/*
 * Builds the CPU report in two steps: readCpuLayout turns sysfs text into a plain CpuLayout, and
 * makeCpuManager copies that into newly allocated model objects. The online list is read first
 * because it filters each node's CPUs; without it no node is looked at.
 */
#include "startd/cpu_layout.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "vdapi/model/cpu_manager.h"
#include "vdapi/model/usage_cpu.h"

namespace startd {

namespace {

bool readFile(const std::string& path, std::string* text) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

// The N of a node folder "node<N>"; -1 for any other name.
int nodeNumber(const std::string& name) {
  // The length limit leaves at most six digits, so atoi cannot overflow: "node12" gives 12, "node"
  // and "node1x" give -1.
  if (name.size() <= 4 || name.compare(0, 4, "node") != 0 || name.size() > 10) return -1;
  for (size_t i = 4; i < name.size(); ++i)
    if (!isdigit(static_cast<unsigned char>(name[i]))) return -1;
  return atoi(name.c_str() + 4);
}

}  // namespace

CpuLayout readCpuLayout(const std::string& sysRoot) {
  CpuLayout layout;
  std::string text;
  if (!readFile(sysRoot + "/devices/system/cpu/online", &text)) return layout;
  layout.online = vd::parseCpuList(text);
  std::set<int> online(layout.online.begin(), layout.online.end());
  std::string nodes = sysRoot + "/devices/system/node";
  if (DIR* d = opendir(nodes.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      int node = nodeNumber(name);
      if (node < 0) continue;
      std::string list;
      if (!readFile(nodes + "/" + name + "/cpulist", &list)) continue;
      std::vector<int> cpus;
      for (int c : vd::parseCpuList(list))
        if (online.count(c)) cpus.push_back(c);
      layout.mcms.emplace_back(node, cpus);
    }
    closedir(d);
    // readdir promises no order; sorting the pairs puts the nodes in ascending number.
    std::sort(layout.mcms.begin(), layout.mcms.end());
  }
  // Also reached when the node directory exists but none of its cpulist files could be read.
  if (layout.mcms.empty() && !layout.online.empty()) layout.mcms.emplace_back(0, layout.online);
  return layout;
}

CpuManager* makeCpuManager(const CpuLayout& layout) {
  auto* manager = new CpuManager();
  for (int c : layout.online) manager->cpus().add(c);
  for (const auto& [node, cpus] : layout.mcms) {
    auto* mcm = new VdMcm();
    mcm->setNumber(node);
    for (int c : cpus) mcm->cpus().add(c);
    manager->mcms().append(mcm);
  }
  return manager;
}

}  // namespace startd
