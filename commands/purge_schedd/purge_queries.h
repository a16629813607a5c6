// The purge's two questions to the central manager: every machine (32,
// flags 1) and the jobs of the failed queue daemon (31, flags 0x40 with the
// daemon's host as the only entry of the host list). Each request is signed
// anew for every attempt (a verifier is accepted once) and sent through
// the negotiator queue; the answer is read the way a query client reads
// one, up to the ending integer.
//
// An attempt counts only once the ending integer has been read: what a cut
// attempt brought is dropped, so a half answer can never pass for a whole
// one. After the fifth retry the query gives up, and its answer stays
// incomplete. Either way the query posts its semaphore when it is
// destroyed, so the purge goes on once both have ended.
#ifndef COMMANDS_PURGE_SCHEDD_PURGE_QUERIES_H
#define COMMANDS_PURGE_SCHEDD_PURGE_QUERIES_H

#include <vector>

#include "vdapi/framework/trans_action.h"
#include "vdapi/queue/retry_limit.h"

class Element;
class QueryParms;
class Semaphore;

namespace purge {

// What one query brought: the objects of its whole attempt, or nothing.
struct QueryAnswer {
  QueryAnswer() = default;
  QueryAnswer(const QueryAnswer&) = delete;
  QueryAnswer& operator=(const QueryAnswer&) = delete;
  // Frees what is still held.
  ~QueryAnswer();

  std::vector<Element*> objects;  // owned (vd::freeElement)
  bool complete = false;
};

}  // namespace purge

class PurgeQueryTransaction : public OutboundTransAction {
 public:
  // `parms` is taken over; the objects must be of `objectType`. The
  // answer goes to `answer` and `done` is posted at the end; both outlive
  // the transaction.
  PurgeQueryTransaction(int command, QueryParms* parms, int objectType, purge::QueryAnswer* answer,
                        Semaphore* done);
  ~PurgeQueryTransaction() override;

  void do_command() override;
  // 1 while the query has retries left (5), else 0.
  int reInit(int attempt) override;

 private:
  QueryParms* parms_;
  int object_type_;
  purge::QueryAnswer* answer_;
  Semaphore* done_;
  vd::RetryLimit retry_{5};
};

// 32: every machine (PurgeMachines, through the machine factory).
class QueryMachOutboundTx : public PurgeQueryTransaction {
 public:
  QueryMachOutboundTx(purge::QueryAnswer* answer, Semaphore* done);
};

// 31: the jobs the queue daemon of `target` scheduled (their steps
// PurgeSteps, through the step factory).
class QueryJobOutboundTx : public PurgeQueryTransaction {
 public:
  QueryJobOutboundTx(const string& target, purge::QueryAnswer* answer, Semaphore* done);
};

#endif
