// A job's move to another cluster, at its home queue daemon
// (docs/multicluster.md, "Moving a job"): MoveJobCmd (143) from the
// central manager checks every step, marks them all and rewrites the
// job's cluster record in one store, then hands the job to the transfer;
// RemoveMovedJobCmd (144) from a queue daemon of this cluster tells the
// move's outcome, which ends the move here: the job cancelled with one
// mail to its owner, or every mark and the record undone and the job
// released.
#ifndef SCHEDD_REMOTE_MOVE_H
#define SCHEDD_REMOTE_MOVE_H

#include "schedd/simple_requests.h"
#include "vdapi/framework/trans_action.h"

// 143, from the central manager: the move request (VdMoveJobParms with
// the command's route record). A request that does not read, lacks a
// return token, or does not name this cluster as its origin and another
// configured one as its target is logged and not answered. Otherwise the
// central manager gets -1 at once, whatever follows; the move's outcome
// goes to the waiting command.
class MoveJobInboundTransaction : public ScheddInbound<InboundTransAction, 143> {
 public:
  using ScheddInbound::ScheddInbound;
  void do_command() override;
};

// 144, from a queue daemon of this cluster: the job id, the result (0:
// the target holds the job) and the move's token. -1 when the id or the
// result does not read; otherwise the ending is applied (or, for an order
// that names no move under way, logged) and stored before the answer 1.
class RemoveMovedJobInboundTransaction : public ScheddInbound<InboundTransAction, 144> {
 public:
  using ScheddInbound::ScheddInbound;
  void do_command() override;
};

// 148, from the central manager of this cluster: the job id of a copy it
// did not enter because another queue daemon holds the job. -1 when the
// id does not read, else 1; a found job with a cluster record is then
// mailed about and cancelled, every step marked not to run.
class RemoveDuplicateRemoteJobInboundTransaction : public ScheddInbound<InboundTransAction, 148> {
 public:
  using ScheddInbound::ScheddInbound;
  void do_command() override;
};

class LmDaemon;
class LmJob;

namespace vd_schedd {

// Mails `text` about `job` to its owner: the first step's notify_user
// with an empty host, else the submitting user at the submit host, by
// way of the submitting cluster. Takes no lock: call it before any step
// lock.
void mailJobOwner(LmDaemon* d, LmJob* job, const string& text);
// Cancels every step of `job` by "vandl", in step-list order, each under
// its own write lock; with `notRun` each is marked not to run first.
void cancelEveryStepByVandl(LmDaemon* d, LmJob* job, bool notRun, const char* fn);

}  // namespace vd_schedd

#endif
