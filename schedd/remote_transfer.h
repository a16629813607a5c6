// The transfers that carry one whole job from this queue daemon to another:
// the base they share (candidates, attempts, the retry rule, the in-doubt
// rule, the clean-up of the local copy) and the forward to an outbound
// queue daemon of this cluster, ForwardRemoteJobCmd 138, with its receiver.
// The remote submission 137 builds on the same base (remote_submission.h).
// docs/multicluster.md, "Jobs between clusters".
#ifndef SCHEDD_REMOTE_TRANSFER_H
#define SCHEDD_REMOTE_TRANSFER_H

#include <vector>

#include "schedd/simple_requests.h"
#include "vdapi/base/vd_string.h"
#include "vdapi/framework/trans_action.h"

class ClusterInfo;
class LmJob;
class ScheddJob;
class VdMachine;

// One job on its way. The transaction holds a job reference from its
// construction to its destruction and copies the candidate list (the
// machines are never freed). Every attempt runs on the thread of the queue
// it is on, one at a time; nothing here takes a lock of its own.
//
// The hand-over (docs/multicluster.md): the job is stored "to send" with a
// transfer token before it is offered; just before the job command file
// goes to a candidate the candidate's host is stored as the transfer's
// target. While a target is set the transfer is in doubt: the candidate may
// have made the job its own, so it is offered to that candidate again and
// again, never to another and never given up, until that candidate answers
// definitely. Between those tries it leaves the head of its queue.
class RemoteJobOutboundTransaction : public OutboundTransAction {
 public:
  // Failed attempts on one candidate before the next is tried.
  static constexpr int kLimit = 5;
  // The longest wait between two tries of a transfer in doubt.
  static constexpr int kDoubtBackoffLimitMs = 60000;

  // `command` is 137 or 138; `schedds` the candidates in order (the
  // creator queues the transaction on the first); `program` the command on
  // whose behalf the job travels ("vdsubmit", "vdmovejob").
  RemoteJobOutboundTransaction(int command, ScheddJob* job, const std::vector<VdMachine*>& schedds,
                               const string& program);
  // The local variant's copy: the command, the candidate index, the list,
  // the program and the resumed mark; a job reference of its own; attempts
  // 0 and an empty text.
  RemoteJobOutboundTransaction(RemoteJobOutboundTransaction& other);
  ~RemoteJobOutboundTransaction() override;

  // After a failed attempt. In doubt: the transfer is put back on the
  // target's queue after a back-off of its own (1 s doubling to 60 s) and
  // 2 is answered; past the limit the waiting command hears once that the
  // job is kept. Otherwise 1 while the attempts on this candidate are at
  // most kLimit, then reQueueTx's answer; none left: 3867-837 (-2) to the
  // waiting command, cleanupJob(-1) and 0.
  int reInit(int attempt) override;
  // The next candidate: 2 when queued elsewhere, 0 when none is left. The
  // base has none.
  virtual int reQueueTx() { return 0; }
  // The end of the transfer for the local copy: rc 0 the receiver took the
  // job, else the transfer was given up. A job being moved is held (hold
  // type 3) at its home on a failure, and its home is told by 144
  // elsewhere; every other case clears the spool and ends the job here
  // without a history record, except a moved job at its home after a
  // success, which stays.
  void cleanupJob(int rc);

  // A transfer queued again at start-up: its final text (a refusal or a
  // give-up) is also mailed to the submitting user.
  void setResumed() { resumed_ = true; }
  // Starts from candidate `index` (a resumed transfer in doubt).
  void setIndex(int index) { index_ = index; }

  int attempts() const { return attempts_; }
  int index() const { return index_; }
  const std::vector<VdMachine*>& schedds() const { return schedds_; }
  const string& messageText() const { return message_; }
  const string& jobId() const { return job_id_; }
  ScheddJob* scheddJob() const { return schedd_job_; }
  int returnCommand() const { return return_command_; }
  // True while a target is stored for the job.
  bool inDoubt() const;
  // For the transfer of a job moving from this queue daemon, its home:
  // true once the job no longer moves under the token the transfer set out
  // with (its move ended meanwhile). The attempt then ends at once, with
  // no outcome: the job is its home's again, or already gone.
  bool moveEnded();

 protected:
  // A text to the waiting command, from the sending side (1): `kind` 0
  // information, 1 error, 2 confirmation. A final one of a resumed
  // transfer is also mailed.
  void tell(int kind, int code, int status, const string& text);
  // Logs "(MUSTER) <fn>: <text>" at D_ALWAYS.
  static void logText(const char* fn, const string& text);
  // Stores `host` as the job's target (under the job's write lock): 0; -1
  // when the store failed (nothing changed then).
  int storeTarget(const string& host);
  // Clears a stored target after a definite answer of it.
  void clearTarget();
  // The job record 1: the job, routed under the job's write lock, and the
  // end of the record. False when either failed.
  bool writeJob(const char* fn);
  // The job command file in the spool ("job%06d.jcf" of the job's key).
  string commandFilePath() const;
  // The text of a file that could not be sent: 3867-838 (executables,
  // `number` 13) or 3867-839 (the job command file, 14).
  string fileFailureText(int number) const;
  // Puts the transaction on `machine`'s multicluster queue: 1 queued.
  int queueOn(VdMachine* machine);

  int attempts_ = 0;
  int limit_ = kLimit;
  int index_ = 0;
  std::vector<VdMachine*> schedds_;
  ScheddJob* schedd_job_;
  LmJob* job_ = nullptr;
  ClusterInfo* info_ = nullptr;
  string program_;
  string message_;
  string job_id_;
  string remote_host_;
  int return_command_ = 34;
  bool resumed_ = false;
  // The waiting command heard the in-doubt text: once for the whole
  // transfer, however often the target answers and fails again.
  bool doubt_told_ = false;
  int doubt_backoff_ms_ = 0;
  // The move token of a move from this queue daemon, else empty.
  string move_token_;

 private:
  // The delayed return of a transfer in doubt to its target's queue.
  static void returnAfterBackoff(void* transaction, void* machine);
};

// ForwardRemoteJobCmd 138: the job to an outbound queue daemon of this
// cluster for its destination, in the exchange of a job arriving from its
// submitter (docs/submission.md): the job; 1 accepted (7 taken over
// before); the executables by index; the flag 1 and the job command file;
// 1 stored with its receipt. A completed forward removes the local copy.
class ForwardRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
 public:
  ForwardRemoteJobOutboundTransaction(ScheddJob* job, const std::vector<VdMachine*>& schedds, const string& program);
  void do_command() override;
  // The next outbound queue daemon that is not this one.
  int reQueueTx() override;

 private:
  // 3861-374 to the waiting command and cleanupJob(-1); the attempt ends.
  void giveUp();
};

// The receiver of 138: the arrival of a job (LmDaemon::jobArrivedFromSubmit)
// on the connection. A sender the arrival leaves unanswered (the offer is
// still being received on another connection) finds the connection closed.
class ForwardRemoteJobInboundTransaction : public ScheddInbound<InboundTransAction, 138> {
 public:
  using ScheddInbound::ScheddInbound;
  void do_command() override;
};

namespace vd_schedd {

// The machines of `hosts`, in order; a host without a machine record is
// skipped and logged under `fn`.
std::vector<VdMachine*> machinesOf(SimpleVector<string>& hosts, const char* fn);

}  // namespace vd_schedd

#endif
