/*
 * Describes the job list as a single field and chains to ReturnData's table for the common head.
 */
#include "vdapi/model/query_return_data.h"

#include "vdapi/model/field_types.h"

const vd::FieldTable& QJobReturnData::fieldTable() {
  static const vd::Field kFields[] = {
      vd::contextField<&QJobReturnData::jobs_>(70661, "VD_QJobJobs"),
  };
  static const vd::FieldTable kTable{"QJobReturnData", kFields, vd::countOf(kFields), &ReturnData::fieldTable()};
  return kTable;
}
