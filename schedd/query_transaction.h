// The job query (31) of vdq and the library's query objects. The
// transaction owns the request and the set of step identifiers the
// selection fills; the daemon's query operations choose and send the jobs
// (query_answers.h). A request that cannot be decoded (a claimed user id
// that is not the sender's among them), or names a user id this machine
// does not know, is answered with the ending integer alone.
#ifndef SCHEDD_QUERY_TRANSACTION_H
#define SCHEDD_QUERY_TRANSACTION_H

#include "schedd/simple_requests.h"
#include "vdapi/model/query_filter.h"

class QueryParms;

class QueryInboundTransaction : public ScheddInbound<InboundTransAction, 31> {
 public:
  using ScheddInbound::ScheddInbound;
  ~QueryInboundTransaction() override;
  // A host outside the cluster gets 1, which a lister reads as an empty
  // list, and the connection stays open.
  int validateFailure() override;
  void do_command() override;

  QueryParms* parms() const { return parms_; }
  vd::StepIdSet& stepIds() { return step_ids_; }

 private:
  QueryParms* parms_ = nullptr;
  vd::StepIdSet step_ids_;
};

#endif
