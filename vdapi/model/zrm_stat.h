// ZrmStat: the workload statistics of one step on one machine, as the
// machine daemon answers a statistics query: CPU total and snapshot,
// real-memory snapshot and high-water mark, in the machine daemon's units.
#ifndef VDAPI_MODEL_ZRM_STAT_H
#define VDAPI_MODEL_ZRM_STAT_H

#include "vdapi/model/context.h"

class ZrmStat : public Context {
 public:
  // The machine daemon's answer besides the figures: 0 found, 2 the step
  // does not run here, 3 the statistics are not kept (resources not
  // enforced), -6 nothing matched.
  enum Answer { kFound = 0, kNotRunningHere = 2, kNotEnforced = 3, kNothing = -6 };

  int sub_type() const override { return kTypeZrmStat; }
  const char* type_name() const override { return "ZrmStat"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  string& stepId() { return step_id_; }
  int answer() const { return answer_; }
  void setAnswer(int a) { answer_ = a; }
  long long cpuTotal() const { return cpu_total_; }
  void setCpuTotal(long long v) { cpu_total_ = v; }
  int cpuSnapshot() const { return cpu_snapshot_; }
  void setCpuSnapshot(int v) { cpu_snapshot_ = v; }
  int memorySnapshot() const { return memory_snapshot_; }
  void setMemorySnapshot(int v) { memory_snapshot_ = v; }
  long long memoryHighWater() const { return memory_high_water_; }
  void setMemoryHighWater(long long v) { memory_high_water_ = v; }

 private:
  string step_id_;
  int answer_ = kFound;
  long long cpu_total_ = 0;
  int cpu_snapshot_ = 0;
  int memory_snapshot_ = 0;
  long long memory_high_water_ = 0;
};

#endif
