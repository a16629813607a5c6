/*
 * Binds the six data members of the record to numbered, named fields in one static table, which is
 * built on the first call and shared by all objects; only the step id is marked as key.
 */
#include "vdapi/model/zrm_stat.h"

#include "vdapi/model/field_types.h"

const vd::FieldTable& ZrmStat::fieldTable() {
  using namespace vd;  // NOLINT: the builder names of this table
  static const Field kFields[] = {
      stringField<&ZrmStat::step_id_>(87601, "VD_ZrmStepId", kEveryDest, kKey),
      intField<&ZrmStat::answer_>(87602, "VD_ZrmAnswer"),
      int64Field<&ZrmStat::cpu_total_>(87603, "VD_ZrmCpuTotal"),
      intField<&ZrmStat::cpu_snapshot_>(87604, "VD_ZrmCpuSnapshot"),
      intField<&ZrmStat::memory_snapshot_>(87605, "VD_ZrmMemorySnapshot"),
      int64Field<&ZrmStat::memory_high_water_>(87606, "VD_ZrmMemoryHighWater"),
  };
  static const FieldTable kTable{"ZrmStat", kFields, countOf(kFields), nullptr};
  return kTable;
}
