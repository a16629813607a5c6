/*
 * Stores CPU numbers as a plain vector and converts between numbers and the run-joined text. add()
 * keeps insertion order and duplicates, so to_string() sorts and removes repeats on a copy and
 * leaves the stored vector as it was. parseCpuList() stands apart from the record and lets a
 * std::set do the same work.
 */
#include "vdapi/model/usage_cpu.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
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
  // i starts a run and j ends it: 8,1,0,1 sorts to 0,1,8 and prints as "0-1,8".
  for (size_t i = 0; i < sorted.size();) {
    size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) j++;
    if (i > 0) out += ",";
    out += string::format(j > i ? "%d-%d" : "%d", sorted[i], sorted[j]);
    i = j + 1;
  }
  return out;
}

namespace {

bool cpuNumber(const std::string& text, int* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol stops at the first non-digit, so "3x" is refused; the bound also limits how far a range
  // can expand.
  long v = strtol(text.c_str(), &end, 10);
  if (*end != '\0' || v < 0 || v > 1 << 20) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

std::vector<int> vd::parseCpuList(const std::string& text) {
  std::set<int> cpus;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    part.erase(std::remove_if(part.begin(), part.end(), [](char c) { return c == ' ' || c == '\n' || c == '\t'; }),
               part.end());
    // A reversed range such as "5-2" adds nothing, and "-3" fails on its empty first half.
    size_t dash = part.find('-');
    int first = 0, last = 0;
    if (dash == std::string::npos) {
      if (cpuNumber(part, &first)) cpus.insert(first);
    } else if (cpuNumber(part.substr(0, dash), &first) && cpuNumber(part.substr(dash + 1), &last) && first <= last) {
      for (int c = first; c <= last; ++c) cpus.insert(c);
    }
  }
  return std::vector<int>(cpus.begin(), cpus.end());
}

const vd::FieldTable& CpuUsage::fieldTable() {
  static const vd::Field kFields[] = {
      vd::intVectorField<&CpuUsage::cpus_>(vd::kSpecCpuList, "VD_CpuUsageCpus"),
  };
  static const vd::FieldTable kTable{"CpuUsage", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}
