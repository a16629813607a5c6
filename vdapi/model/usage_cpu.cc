#include "vdapi/model/usage_cpu.h"

#include <algorithm>
#include <vector>

#include "vdapi/model/field_types.h"
#include "vdapi/model/attrs_task.h"

int CpuUsage::add(int cpu) {
  if (cpu < 0) return 0;
  cpus_.insert(cpu);
  return 1;
}

string& CpuUsage::to_string(string& out) {
  out = "";
  std::vector<int> sorted;
  for (int i = 0; i < cpus_.size(); i++) sorted.push_back(cpus_[i]);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (size_t i = 0; i < sorted.size();) {
    size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) j++;
    if (i > 0) out += ",";
    out += string::format(j > i ? "%d-%d" : "%d", sorted[i], sorted[j]);
    i = j + 1;
  }
  return out;
}

const vd::FieldTable& CpuUsage::fieldTable() {
  static const vd::Field kFields[] = {
      vd::intVectorField<&CpuUsage::cpus_>(vd::kSpecCpuList, "VD_CpuUsageCpus"),
  };
  static const vd::FieldTable kTable{"CpuUsage", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}
