// The master's orders to the daemons of its own machine: drain, resume,
// flush and suspend (an empty record), class drain and resume and the
// accounting event (the administrator's control record), and the on/off
// switches of logging, log saving and accounting. All go on the local
// machine's queues, the central manager's through queueNegotiator.
#ifndef MASTER_LOCAL_ORDERS_H
#define MASTER_LOCAL_ORDERS_H

#include "vdapi/framework/trans_action.h"
#include "vdapi/queue/retry_limit.h"

class CtlParms;

// 45, 46, 47, 48: the code alone in an empty record; retried until sent.
class SimpleOrderCommand : public OutboundTransAction {
 public:
  SimpleOrderCommand(int command, int destination);
  void do_command() override;
};

// 85, 86, 61: the control record, on which the command holds a reference.
class ParmsOrderCommand : public OutboundTransAction {
 public:
  ParmsOrderCommand(int command, CtlParms* parms);
  ~ParmsOrderCommand() override;
  void do_command() override;

 private:
  CtlParms* parms_;
};

// 111, 112, 113, 145: an integer element 1 (on) or 0 (off); reads the
// receiver's one-int answer. At most three repeats after the first attempt.
class BinaryControlCommand : public OutboundTransAction {
 public:
  BinaryControlCommand(int command, int value, int destination);
  void do_command() override;
  int reInit(int attempt) override;
  int value() const { return value_; }

 private:
  int value_;
  vd::RetryLimit retry_{3};
};

#endif
