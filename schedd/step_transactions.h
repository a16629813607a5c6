// Outbound orders about one step on one machine. Each holds a step
// reference for its whole life and enters the step's list of active
// transactions while it is on a queue, so a purge of the step reaches it.
#ifndef SCHEDD_STEP_TRANSACTIONS_H
#define SCHEDD_STEP_TRANSACTIONS_H

#include "vdapi/framework/trans_action.h"
#include "vdapi/queue/retry_limit.h"

class ScheddStep;

class OutboundStepTransAction : public OutboundTransAction {
 public:
  enum Requeue { kNoRequeue = 0, kRequeue = 1 };

  // Takes a step reference when `step` is not null. Route kinds 2 and 4
  // (the step orders' destination is a machine daemon).
  OutboundStepTransAction(int command, SocketType type, ScheddStep* step, Requeue requeue = kNoRequeue);
  ~OutboundStepTransAction() override;

  void enqueued(MachineQueue* q) override;
  void dequeued() override;
  void cancel_requeue() { requeue_ = kNoRequeue; }

  ScheddStep* step() const { return step_; }
  Requeue requeue() const { return requeue_; }

 protected:
  // The name of the machine the queue sends to, for the log lines.
  const char* targetName() const;

  ScheddStep* step_;
  Requeue requeue_;
};

// RmStartdFiles 17: the machine daemon removes the step's files. Sends the
// step id and nothing else; no reply; limit 3.
class RmStartdFilesOutboundTransaction : public OutboundStepTransAction {
 public:
  explicit RmStartdFilesOutboundTransaction(ScheddStep* step);
  void do_command() override;
  int reInit(int attempt) override;

 private:
  vd::RetryLimit retry_{3};
};

#endif
