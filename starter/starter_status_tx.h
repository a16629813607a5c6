// StarterStatus 63: the step's state on this machine, to the machine
// daemon. The step is encoded once, at construction, under 0x5400003F:
// every retry sends those same bytes, whatever the step has become since.
#ifndef STARTER_STARTER_STATUS_TX_H
#define STARTER_STARTER_STATUS_TX_H

#include <string>

#include "vdapi/framework/trans_action.h"
#include "vdapi/net/datum.h"

class JobMgr;
class Step;

class StarterStatusOutboundTransaction : public OutboundTransAction {
 public:
  StarterStatusOutboundTransaction(Step* step, JobMgr* mgr, const char* stateName);
  ~StarterStatusOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempt) override;

  // The encoded step (empty when the encoding failed).
  const datum& buffer() const { return buffer_; }
  bool encoded() const { return encoded_; }
  // The machine daemon's answer, -1 until one was read.
  int reply() const { return reply_; }
  // A final status that could not be kept in the final status file: it is
  // retried for the whole window even when the machine daemon is gone.
  void setUnkept() { unkept_ = true; }

 private:
  datum buffer_{nullptr, 0};
  bool encoded_ = false;
  int reply_ = -1;
  bool unkept_ = false;
  int attempts_ = 0;
  int limit_ = 3;
  JobMgr* mgr_;
  Step* step_;
  // This machine's state of the step when the status was made: what the
  // report says, and what its log lines name.
  std::string state_name_;
};

#endif
