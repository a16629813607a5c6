/*
 * Holds the performance figures as one int vector sent under a single attribute, so a figure is
 * known only by its position.
 */
#include "vdapi/model/schedd_perf_data.h"

#include "vdapi/model/field_types.h"
#include "vdapi/model/attrs_machine.h"

ScheddPerfData::ScheddPerfData() {
  // Filled at once, so that a figure nobody sets still takes its place as 0.
  for (int i = 0; i < kValueCount; ++i) values_.insert(0);
}

const vd::FieldTable& ScheddPerfData::fieldTable() {
  static const vd::Field kFields[] = {
      vd::intVectorField<&ScheddPerfData::values_>(vd::kSpecScheddPerfValues, "VD_ScheddPerfValues"),
  };
  static const vd::FieldTable kTable{"ScheddPerfData", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}

int ScheddPerfData::value(int which) const {
  if (which < 0 || which >= kValueCount || which >= values_.size()) return 0;
  return const_cast<Vector<int>&>(values_)[which];
}

void ScheddPerfData::setValue(int which, int v) {
  // An index outside the enumeration is ignored. A short list is first padded with zeros: with 10
  // values, setting index 12 inserts three, then writes the last.
  if (which < 0 || which >= kValueCount) return;
  while (values_.size() <= which) values_.insert(0);
  values_[which] = v;
}
