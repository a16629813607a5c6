// JobStatus 63, the one command the tool serves: a machine daemon reports
// the status of a step it was ordered to purge. The body is the step id,
// the dispatch time and the machine's Status (under the header's route
// word); the answer is one int: 1 taken, -1 for a step the purge does not
// hold, a machine that is not one of the step's, or a machine already
// removed. Only a terminated Status changes anything.
//
// Security: the sender must be a daemon of the cluster (uid 0 or the
// administrative user on a cluster machine). Anyone else is refused by
// the filter (logged, closed): a user who could send it could declare a
// running step removed.
#ifndef COMMANDS_PURGE_SCHEDD_STATUS_UPDATE_H
#define COMMANDS_PURGE_SCHEDD_STATUS_UPDATE_H

#include "vdapi/framework/trans_action.h"

class CommandTable;

class StatusUpdateInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;
};

namespace purge {

// Row 63 "JobStatus" of the tool's command table.
void addStatusUpdate(CommandTable& table);

}  // namespace purge

#endif
