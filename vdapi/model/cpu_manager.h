// The CPUs of a machine as its resource sets see them: CpuManager holds
// every CPU of the machine, those in use, and the machine's MCMs (VdMcm:
// the groups of CPUs that share a memory, each with its own CPUs and those
// in use). The machine daemon reports them; the listings print their text
// forms.
#ifndef VDAPI_MODEL_CPU_MANAGER_H
#define VDAPI_MODEL_CPU_MANAGER_H

#include "common/context_list.h"
#include "vdapi/model/task_item.h"
#include "vdapi/model/usage_cpu.h"

class VdMcm : public vd::KeyedContext {
 public:
  VdMcm() {}
  int sub_type() const override { return kTypeMcm; }
  const char* type_name() const override { return "VdMcm"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  // The MCM's number is its key (number()).
  CpuUsage& cpus() { return cpus_; }
  CpuUsage& usedCpus() { return used_; }
  // CPUs of the MCM not in use.
  int availableCpus();
  // Appends "MCM<n>:\n\tCpus      :<list>(count)\n\tUsed Cpus :<list>(count)\n"
  // to `text` and returns it (the lists as CpuUsage writes them).
  string& to_string(string& text) override;

 private:
  CpuUsage cpus_;
  CpuUsage used_;
};

class CpuManager : public Context {
 public:
  CpuManager() {}
  int sub_type() const override { return kTypeCpuManager; }
  const char* type_name() const override { return "CpuManager"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  CpuUsage& cpus() { return cpus_; }
  CpuUsage& usedCpus() { return used_; }
  ContextList<VdMcm>& mcms() { return mcms_; }
  int availableCpus();
  // "(available,total)[free CPUs]": what follows "ConsumableCpus" in a
  // machine's resource text.
  operator string();

 private:
  CpuUsage cpus_;
  CpuUsage used_;
  ContextList<VdMcm> mcms_;
};

#endif
