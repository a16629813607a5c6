/*
 * Gives ClusterFile its field table, which ties the two paths to the numbers 87001 and 87002; it
 * is built on the first call and then shared.
 */
#include "vdapi/model/cluster_file.h"

#include "vdapi/model/field_types.h"
#include "vdapi/model/attrs_machine.h"

const vd::FieldTable& ClusterFile::fieldTable() {
  static const vd::Field kFields[] = {
      vd::stringField<&ClusterFile::local_>(vd::kSpecClusterFileLocal, "VD_ClusterFileLocal"),
      vd::stringField<&ClusterFile::remote_>(vd::kSpecClusterFileRemote, "VD_ClusterFileRemote"),
  };
  static const vd::FieldTable kTable{"ClusterFile", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}
