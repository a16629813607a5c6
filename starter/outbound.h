// The starter's outbound transactions to its machine daemon and to the
// queue daemon of its step. Each runs inside the queuing call (the queues
// are synchronous in a single-threaded program), so its creator reads the
// outcome right after it: the transaction's status and the starter's
// outcome word (Starter::outcome()).
#ifndef STARTER_OUTBOUND_H
#define STARTER_OUTBOUND_H

#include "vdapi/base/vd_string.h"
#include "vdapi/framework/trans_action.h"

class Job;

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

#endif
