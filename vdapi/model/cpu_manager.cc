/*
 * Works out which CPUs of a machine, or of one MCM, are free and renders the figures as text. The
 * free set is not stored: each query rebuilds it through freeOf from the full and used lists, so
 * it follows changes to either. The field tables drive the routing of both classes.
 */
#include "vdapi/model/cpu_manager.h"

#include <set>

#include "vdapi/model/field_types.h"

namespace {

// The CPUs of `all` that `used` does not list.
void freeOf(CpuUsage& all, CpuUsage& used, CpuUsage& out) {
  // A used CPU missing from `all` has no effect, where subtracting counts would go wrong: all
  // 0,1,2,3 and used 1,7 leave 0,2,3.
  std::set<int> busy;
  for (int i = 0; i < used.cpus().size(); i++) busy.insert(used.cpus()[i]);
  std::set<int> seen;
  for (int i = 0; i < all.cpus().size(); i++) {
    int cpu = all.cpus()[i];
    // `seen` keeps a CPU repeated in `all` from being added twice.
    if (busy.count(cpu) == 0 && seen.insert(cpu).second) out.add(cpu);
  }
}

}  // namespace

int VdMcm::availableCpus() {
  CpuUsage free;
  freeOf(cpus_, used_, free);
  return free.count();
}

string& VdMcm::to_string(string& text) {
  string list;
  text += "MCM";
  text += number_;
  text += ":\n\tCpus      :<";
  text += cpus_.to_string(list);
  text += ">(";
  text += cpus_.count();
  text += ")\n\tUsed Cpus :<";
  text += used_.to_string(list);
  text += ">(";
  text += used_.count();
  text += ")\n";
  return text;
}

int CpuManager::availableCpus() {
  CpuUsage free;
  freeOf(cpus_, used_, free);
  return free.count();
}

CpuManager::operator string() {
  CpuUsage free;
  freeOf(cpus_, used_, free);
  string list;
  string text = "(";
  text += free.count();
  text += ",";
  text += cpus_.count();
  text += ")[";
  text += free.to_string(list);
  text += "]";
  return text;
}

// Decoding finds fields by these numbers, so a peer whose table lacks one skips that value.
const vd::FieldTable& VdMcm::fieldTable() {
  static const vd::Field kFields[] = {
      vd::intField<&VdMcm::number_>(88101, "VD_McmId", vd::kEveryDest, vd::kKey),
      vd::contextField<&VdMcm::cpus_>(88102, "VD_McmCpus"),
      vd::contextField<&VdMcm::used_>(88103, "VD_McmUsedCpus"),
  };
  static const vd::FieldTable kTable{"VdMcm", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}

const vd::FieldTable& CpuManager::fieldTable() {
  static const vd::Field kFields[] = {
      vd::contextField<&CpuManager::cpus_>(88111, "VD_CpuManagerCpus"),
      vd::contextField<&CpuManager::used_>(88112, "VD_CpuManagerUsedCpus"),
      vd::contextField<&CpuManager::mcms_>(88113, "VD_CpuManagerMcms"),
  };
  static const vd::FieldTable kTable{"CpuManager", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}
