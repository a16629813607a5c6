// The answer to a job query that travels back to another cluster: a
// ReturnData head followed by the jobs, which the list owns (it resolves
// shared objects).
#ifndef VDAPI_MODEL_QUERY_RETURN_DATA_H
#define VDAPI_MODEL_QUERY_RETURN_DATA_H

#include "common/context_list.h"
#include "vdapi/model/job.h"
#include "vdapi/model/return_data.h"

class QJobReturnData : public ReturnData {
 public:
  explicit QJobReturnData(ReturnCmdType type = 0) : ReturnData(type) {
    jobs_.setOwnsElements(1);
    jobs_.setLocateShared(1);
  }
  int sub_type() const override { return kTypeQJobReturnData; }
  const char* type_name() const override { return "QJobReturnData"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  ContextList<Job>& jobs() { return jobs_; }

 private:
  ContextList<Job> jobs_;
};

#endif
