/*
 * Describes the fields of the answers to machine, multicluster and cluster queries. Each table
 * names one list field and points at ReturnData's table as its base, so the common answer fields
 * are described once, there. The tables are function-local statics, built on the first call and
 * shared by later ones.
 */
#include "vdapi/model/machine_return_data.h"

#include "vdapi/model/field_types.h"

const vd::FieldTable& QmachineReturnData::fieldTable() {
  static const vd::Field kFields[] = {
      vd::contextField<&QmachineReturnData::machines_>(70621, "VD_QmachineMachines"),
  };
  static const vd::FieldTable kTable{"QmachineReturnData", kFields, vd::countOf(kFields), &ReturnData::fieldTable()};
  return kTable;
}

const vd::FieldTable& QMclusterReturnData::fieldTable() {
  static const vd::Field kFields[] = {
      vd::contextField<&QMclusterReturnData::clusters_>(70631, "VD_QMclusterClusters"),
  };
  static const vd::FieldTable kTable{"QMclusterReturnData", kFields, vd::countOf(kFields), &ReturnData::fieldTable()};
  return kTable;
}

const vd::FieldTable& QclusterReturnData::fieldTable() {
  static const vd::Field kFields[] = {
      vd::contextField<&QclusterReturnData::clusters_>(70641, "VD_QclusterClusters"),
  };
  static const vd::FieldTable kTable{"QclusterReturnData", kFields, vd::countOf(kFields), &ReturnData::fieldTable()};
  return kTable;
}
