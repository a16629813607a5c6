// The starter's outbound transactions to its machine daemon and to the
// queue daemon of its step. Each runs inside the queuing call (the queues
// are synchronous in a single-threaded program), so its creator reads the
// outcome right after it: the transaction's status and the starter's
// outcome word (Starter::outcome()).
#ifndef STARTER_OUTBOUND_H
#define STARTER_OUTBOUND_H

#include <sys/types.h>

#include "common/vector.h"
#include "vdapi/base/vd_string.h"
#include "vdapi/framework/trans_action.h"
#include "vdapi/queue/ckpt_transactions.h"

class CkptUpdateData;
class Credential;
class Job;
class JobMgr;
class MachineQueue;
class Step;

// Attempts and a limit (3 unless the creator raises it). A give-up on a
// Unix path sets the outcome word to 2 and starts the count afresh, so the
// run over TCP that follows gets its own attempts; a give-up towards a
// port sets it to 1.
class StarterOutboundTransaction : public OutboundTransAction {
 public:
  StarterOutboundTransaction(int command, int destKind);
  int reInit(int attempt) override;
  void setLimit(int limit) { limit_ = limit; }
  int attempts() const { return attempts_; }

  // The rule itself, for the starter's transactions of other families:
  // `name` is the transaction's name in the log lines. 1 retries.
  static int retryRule(MachineQueue* queue, const char* name, int& attempts, int limit);

 protected:
  int attempts_ = 0;
  int limit_ = 3;
};

// SendJobStep 88: asks for the step `stepId`; the answer's job is decoded
// under 0x45000058 from the machine daemon (destKind 4), 0x25000058 from
// the queue daemon (destKind 2). A refusal (0) sets the outcome word to 1.
class SendJobStepOutboundTransaction : public StarterOutboundTransaction {
 public:
  SendJobStepOutboundTransaction(const string& stepId, int destKind);
  ~SendJobStepOutboundTransaction() override;
  void do_command() override;
  // The job received, handed to the caller (null when none arrived).
  Job* takeJob();

 private:
  string step_id_;
  Job* job_ = nullptr;
};

// AvailableStarter 129: announces the starter's pid; nothing is read back.
class AvailableStarterOutboundTransaction : public StarterOutboundTransaction {
 public:
  AvailableStarterOutboundTransaction();
  void do_command() override;
};

// GetExecutable 59 to the queue daemon: the step's executable, stored at
// `path` (created, never through a link and never over an existing file,
// with the effective uid `owner`, mode 0775). A failure to open fills
// `error` with the catalogued text and sets openFailed(); a torn transfer
// removes what arrived.
class GetExecutableOutboundTransaction : public StarterOutboundTransaction {
 public:
  GetExecutableOutboundTransaction(JobMgr* mgr, Step* step, const string& path, uid_t owner, string* error);
  void do_command() override;
  int openFailed() const { return open_failed_; }
  // 1 once the whole file arrived; its size.
  int received() const { return bytes_ >= 0 ? 1 : 0; }
  long long bytes() const { return bytes_; }

 private:
  JobMgr* mgr_;
  Step* step_;
  string path_;
  uid_t owner_;
  string* error_;
  int open_failed_ = 0;
  long long bytes_ = -1;
};

// GetCredentials 81 to the queue daemon: the job's credential, decoded in
// place under 0x25000051. Nothing is acknowledged.
class GetCredentialsOutboundTransaction : public StarterOutboundTransaction {
 public:
  GetCredentialsOutboundTransaction(JobMgr* mgr, Credential* credential, const string& stepId);
  void do_command() override;
  // 1 once the credential arrived.
  int received() const { return received_; }

 private:
  JobMgr* mgr_;
  Credential* credential_;
  string step_id_;
  int received_ = 0;
};

// SwitchTableFailure 92 to the machine daemon: the adapter and its
// windows. Limit 10.
class SwitchTableFailureOutboundTransaction : public StarterOutboundTransaction {
 public:
  SwitchTableFailureOutboundTransaction(const string& adapter, const Vector<int>& windows);
  void do_command() override;
  int reply() const { return reply_; }

 private:
  string adapter_;
  Vector<int> windows_;
  int reply_ = -1;
};

// MasterTaskStarted 116 to the machine daemon: the step and its master
// task's pid. Limit 10.
class MasterTaskStartedOutboundTransaction : public StarterOutboundTransaction {
 public:
  MasterTaskStartedOutboundTransaction(int masterPid, const string& stepId);
  void do_command() override;
  int reply() const { return reply_; }

 private:
  int master_pid_;
  string step_id_;
  int reply_ = -1;
};

// UserTasksTerminated 117 to the machine daemon: the step's user tasks
// have ended. Limit 10.
class UserTasksTerminatedOutboundTransaction : public StarterOutboundTransaction {
 public:
  explicit UserTasksTerminatedOutboundTransaction(const string& stepId);
  void do_command() override;
  int reply() const { return reply_; }

 private:
  string step_id_;
  int reply_ = -1;
};

// CkptUpdate 93 from the starter to its machine daemon (route kinds 5 and
// 4) with the starter's retry rule, so that a Unix give-up goes on over
// TCP and a TCP give-up reaches the creator. A request event's answer is
// the machine daemon's verdict, in the record's accepted word (word(3)).
class StarterCkptUpdateOutboundTransaction : public CkptUpdateOutboundTransaction {
 public:
  explicit StarterCkptUpdateOutboundTransaction(CkptUpdateData* record);
  int reInit(int attempt) override;

 private:
  int attempts_ = 0;
  int limit_ = 3;
};

namespace vd {
// Runs `tx` on the queue daemon of `host` (its SCHEDD_STREAM_PORT, a
// synchronous queue), with effective uid 0 and the starter's outcome word
// cleared first. 1 when it was given up (outcome 1) or there is no such
// machine, else 0.
int queueToSchedd(StarterOutboundTransaction* tx, const string& host);
}  // namespace vd

#endif
