// Outbound orders about one step on one machine. Each holds a step
// reference for its whole life and enters the step's list of active
// transactions while it is on a queue, so a purge of the step reaches it.
// A cancelled order (the step's own purge, or a purge of its machine)
// runs its cancel_requeue, which feeds the machine status the loss means
// into the state machine.
#ifndef SCHEDD_STEP_TRANSACTIONS_H
#define SCHEDD_STEP_TRANSACTIONS_H

#include "vdapi/framework/trans_action.h"
#include "vdapi/net/datum.h"
#include "vdapi/queue/retry_limit.h"

class LmDaemon;
class ScheddJob;
class ScheddStep;
class VdMachine;

class OutboundStepTransAction : public OutboundTransAction {
 public:
  enum Requeue { kNoRequeue = 0, kRequeue = 1 };

  // Takes a step reference when `step` is not null. Route kinds 2 and 4
  // (the step orders' destination is a machine daemon).
  OutboundStepTransAction(int command, SocketType type, ScheddStep* step, Requeue requeue = kNoRequeue);
  ~OutboundStepTransAction() override;

  void enqueued(MachineQueue* q) override;
  void dequeued() override;
  // The queue's cancellation runs cancel_requeue.
  void cancel() override { cancel_requeue(); }
  // What a cancelled order means for its step; nothing by default.
  virtual void cancel_requeue() {}

  ScheddStep* step() const { return step_; }
  Requeue requeue() const { return requeue_; }

 protected:
  // The name of the machine the queue sends to, for the log lines.
  const char* targetName() const;
  // The step's id ("" without a step).
  const char* stepId() const;
  // The machine at `index` of the step's machines, or null.
  VdMachine* machineAt(int index) const;
  // The step's dispatch time as the log prints it ("UNKNOWN" for 0).
  const char* dispatchText(char* buf) const;
  // Reads the one-integer reply and skips the rest of its record; false
  // when it could not be read.
  bool readReply(int& value);

  ScheddStep* step_;
  Requeue requeue_;
};

// JobStart 3: the step's job, filtered for the machine at `index`. A
// refusal (0 or -1) or the end of the retries rejects the step.
class JobStartOutboundTransaction : public OutboundStepTransAction {
 public:
  JobStartOutboundTransaction(ScheddStep* step, LmDaemon* daemon, int index);
  // Clears the step's start order flag of its index.
  ~JobStartOutboundTransaction() override;
  int enableRoute(Element* child) override;
  void do_command() override;
  int reInit(int attempt) override;
  void cancel_requeue() override;
  int index() const { return index_; }

 private:
  // The job encoded for the target machine into `out`, under a share of
  // the step lock only; false when it could not be encoded.
  bool encodeJob(datum* out);

  LmDaemon* daemon_;
  int index_;
  vd::RetryLimit retry_{3};
};

// InitiateExec 64: machine 0 of a parallel step begins execution once
// every machine is Ready. Retried without limit.
class InitiateExecOutboundTransaction : public OutboundStepTransAction {
 public:
  InitiateExecOutboundTransaction(ScheddStep* step, LmDaemon* daemon);
  void do_command() override;
  int reInit(int) override { return 1; }
  void cancel_requeue() override;

 private:
  int index_ = 0;
  LmDaemon* daemon_;
};

// CompleteJob 89: machine `index` of a general parallel step ends its part
// after machine 0 completed. Limit 5; giving up removes the step there.
class CompleteJobOutboundTransaction : public OutboundStepTransAction {
 public:
  CompleteJobOutboundTransaction(ScheddStep* step, LmDaemon* daemon, int index);
  void do_command() override;
  int reInit(int attempt) override;

 private:
  LmDaemon* daemon_;
  int index_;
  vd::RetryLimit retry_{5};
};

// StartdVacate 56. Requeue mode 0 (reject and vacate episodes) retries
// without limit; mode 1 (a purged machine) gives up after four attempts
// and forces the machine Vacating.
class StartdVacateOutboundTransaction : public OutboundStepTransAction {
 public:
  StartdVacateOutboundTransaction(ScheddStep* step, LmDaemon* daemon, int index, Requeue requeue = kNoRequeue);
  void do_command() override;
  int reInit(int attempt) override;
  void cancel_requeue() override;

 private:
  LmDaemon* daemon_;
  int index_;
  int attempts_ = 0;
  int limit_ = 3;
};

// StartdRemove 53, with a reference on the step's job record. Limit 1;
// giving up, or a machine daemon that does not know the step, removes it
// there by force.
class StartdRemoveOutboundTransaction : public OutboundStepTransAction {
 public:
  StartdRemoveOutboundTransaction(ScheddStep* step, LmDaemon& daemon, int index);
  ~StartdRemoveOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempt) override;
  void cancel_requeue() override;

 private:
  LmDaemon* daemon_;
  int index_;
  ScheddJob* job_ = nullptr;
  vd::RetryLimit retry_{1};
};

// VerifyJob 55: asks machine `index` whether it holds the step of this
// dispatch. Retried without limit; 0 means not known there.
class VerifyJobOutboundTransaction : public OutboundStepTransAction {
 public:
  VerifyJobOutboundTransaction(ScheddStep* step, LmDaemon* daemon, int index);
  // Clears the step's verification order flag of its index.
  ~VerifyJobOutboundTransaction() override;
  void do_command() override;
  int reInit(int) override { return 1; }
  void cancel_requeue() override;

 private:
  int index_;
  LmDaemon* daemon_;
};

// StartdPreempt 95 and StartdResume 96: no reply, retried without limit.
class StartdPreemptOutboundTransaction : public OutboundStepTransAction {
 public:
  StartdPreemptOutboundTransaction(ScheddStep* step, int index);
  void do_command() override;
  int reInit(int) override { return 1; }

 private:
  int index_;
};

class StartdResumeOutboundTransaction : public OutboundStepTransAction {
 public:
  StartdResumeOutboundTransaction(ScheddStep* step, int index);
  void do_command() override;
  int reInit(int) override { return 1; }

 private:
  int index_;
};

// ExtendWallClockLimits 35: the step's wall clock limits on the machine
// grow by `seconds` (hard and/or soft). No reply, retried without limit.
class ExtendWallClockLimitsOutboundTransaction : public OutboundStepTransAction {
 public:
  ExtendWallClockLimitsOutboundTransaction(ScheddStep* step, long long seconds, int hard, int soft,
                                           const string& machine);
  void do_command() override;
  int reInit(int) override { return 1; }
  long long seconds() const { return seconds_; }
  int hard() const { return hard_; }
  int soft() const { return soft_; }

 private:
  long long seconds_;
  int hard_;
  int soft_;
  string machine_name_;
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
