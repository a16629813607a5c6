/*
 * Describes a floating resource for sending and receiving: the name is the key field, and the two
 * amounts go as signed 64-bit fields with no parent table.
 */
#include "vdapi/model/cluster_resource.h"

#include "vdapi/model/field_types.h"

const vd::FieldTable& FloatingResource::fieldTable() {
  static const vd::Field kFields[] = {
      vd::stringField<&FloatingResource::name_>(87101, "VD_FloatingResourceName", vd::kEveryDest, vd::kKey),
      vd::int64Field<&FloatingResource::total_>(87102, "VD_FloatingResourceTotal"),
      vd::int64Field<&FloatingResource::available_>(87103, "VD_FloatingResourceAvailable"),
  };
  static const vd::FieldTable kTable{"FloatingResource", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}
