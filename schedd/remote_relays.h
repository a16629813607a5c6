// The relays with which an inbound queue daemon carries out another
// cluster's command here (docs/multicluster.md, "The relays"): the user
// command relay (priority 38, cancel 39, hold 40) and the modify relay (35)
// to this cluster's central manager, the checkpoint relay (94) to the
// job's queue daemon, and the job query relay (31) to the job's queue
// daemon or the central manager. The status query relays are in
// remote_queries.h.
//
// Each is made by the dispatch with the decoded record, which it owns, and
// queued once; its queue runs one attempt at a time and calls reInit after
// a failed one. Exactly one final answer reaches the waiting command: the
// answer of the attempt that read the peer's answer, or the give-up.
#ifndef SCHEDD_REMOTE_RELAYS_H
#define SCHEDD_REMOTE_RELAYS_H

#include "schedd/remote_road.h"
#include "vdapi/queue/retry_limit.h"

class CkptParms;
class RemoteCmdParms;
class ReturnData;

// The family's skeleton: the attempt count and limit, the write and end of
// the record, the answers to the waiting command and the give-up.
class RemoteRelayTransaction : public RemoteParmsOutboundTransaction {
 public:
  // 0 once an answer went back (the attempt's end failed after it: the
  // queue starts its next transaction on a fresh connection). Otherwise 1
  // while attempts are left, then the give-up answer goes to the command
  // and the answer is 0.
  int reInit(int attempt) override;

  // The result code the last attempt left (0 at its start).
  int transactionRc() const { return transaction_rc_; }
  // Failed attempts counted so far.
  int attempts() const { return retry_.attempts; }

  // The final answer after the last failed attempt, also when the relay
  // cannot be queued at all.
  virtual void giveUp() = 0;

 protected:
  // `dest`: the peer's kind (vd::DestKind). `asCommand`: the record goes
  // out with `command` as its code; otherwise as it arrived.
  RemoteRelayTransaction(int command, CmdParms* parms, int limit, int dest, bool asCommand);

  RemoteCmdParms& route() const;
  // What the write of the record came to.
  enum class Written { kSent, kNotWritten, kNotEnded };
  // Writes the record as one element and ends its record.
  Written writeParms();
  // Ends the attempt as failed with `rc` as the result code: the queue
  // calls reInit.
  void failAttempt(int rc);
  // A plain final answer to the waiting command: return type 0, code 135,
  // `status` and `text`.
  void answer(int status, const string& text);
  // Hands `record` back to the waiting command (addressed, flagged as
  // built here, named with this cluster); the caller keeps its reference.
  // The request is answered from then on: `skipped`, the end of the
  // peer's answer, is the attempt's status, and nothing is sent again.
  void giveBack(ReturnData& record, bool skipped);

  vd::RetryLimit retry_;
  int transaction_rc_ = 0;

 private:
  bool answered_ = false;
};

// Priority (38), cancel (39) or hold (40) to the central manager. The
// central manager's verdict becomes the status: 1 sent, 0 nothing to act
// on, -1 refused, any other value 0; the text names the cluster. Four
// attempts, then 3867-849 with status -9.
class UserCmdOutboundTransaction : public RemoteRelayTransaction {
 public:
  // `command` 38, 39 or 40; takes `parms` over.
  UserCmdOutboundTransaction(int command, CmdParms* parms);
  void do_command() override;
  void giveUp() override;
};

// Modify (35) to the central manager: a ModifyReturnData with rc 0, or -2
// with the refusals' codes and texts as the central manager gave them.
// A record that went back ends the relay. Four attempts, then 3867-849
// with status -1.
class ModifyCmdOutboundTransaction : public RemoteRelayTransaction {
 public:
  explicit ModifyCmdOutboundTransaction(CmdParms* parms);
  void do_command() override;
  void giveUp() override;
};

// The checkpoint order (94) to the queue daemon that holds the job (a
// machine of this cluster). With the order's report-back flag at 0 the
// command gets status 0 once the order was taken; otherwise nothing comes
// from here: the job's queue daemon reports by RemoteCkptUpdate (146).
// Four attempts, each failure logged, then 3861-839 naming that queue
// daemon's host, status -9.
class CkptCmdOutboundTransaction : public RemoteRelayTransaction {
 public:
  explicit CkptCmdOutboundTransaction(CkptParms* parms);
  void do_command() override;
  int reInit(int attempt) override;
  void giveUp() override;

 private:
  CkptParms& order() const;
};

// The job query (31) to the queue daemon `TargetHostName` names, or the
// central manager: a QJobReturnData with every job of the answer, cmd 31
// and rc 0. An answer past vd::MAX_RECORD is read (the peer is a daemon).
// Four attempts, then an empty record with 3867-858 and a negative rc.
class QueryRemoteJobOutboundTransaction : public RemoteRelayTransaction {
 public:
  // `toSchedd`: the peer is a queue daemon, else the central manager.
  QueryRemoteJobOutboundTransaction(CmdParms* parms, bool toSchedd);
  void do_command() override;
  void giveUp() override;

 private:
  int answer_word_;
};

namespace vd_schedd {

// Queues `relay` (the caller keeps its reference) to the central manager
// (`host` empty) or on the queue-daemon queue of `host`, a machine of this
// cluster. 1 queued.
int queueTo(OutboundTransAction* relay, const string& host);

// queueTo for a relay of either family: when it cannot be queued, the
// command gets the relay's give-up answer at once.
template <class Relay>
int queueRelay(Relay* relay, const string& host) {
  if (queueTo(relay, host)) return 1;
  relay->giveUp();
  return 0;
}

}  // namespace vd_schedd

#endif
