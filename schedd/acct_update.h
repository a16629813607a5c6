// AcctUpdate 60 from a machine daemon: the resource usage of a step on
// the sending machine. The usage is stored in that machine's status once
// the answer reached the sender, and the step's usage total is recomputed
// each time as many reports were stored as the step has machines.
#ifndef SCHEDD_ACCT_UPDATE_H
#define SCHEDD_ACCT_UPDATE_H

#include "schedd/schedd_commands.h"
#include "vdapi/framework/trans_action.h"

class AcctUpdateInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  // A daemon of the cluster; the body then checks the machine is the step's.
  int commandFilter() override { return scheddCommandFilter(60, *this); }
  void do_command() override;
};

#endif
