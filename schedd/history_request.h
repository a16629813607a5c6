// GetHistory 49 from the accounting merge (vdacctmrg): an administrator
// collects the job history file (kind 0) or the reservation history file
// (any other kind; the kind is sent by peers of protocol version 90 and
// above). The answer is -3 (not an administrator), -2 (no history file),
// -1 (empty), or the size and the file's bytes in the same record. The
// file is emptied only after the peer acknowledged it with a non-zero
// int: a peer that sends no acknowledgement gets the file, and the file
// stays.
#ifndef SCHEDD_HISTORY_REQUEST_H
#define SCHEDD_HISTORY_REQUEST_H

#include "schedd/schedd_commands.h"
#include "vdapi/framework/trans_action.h"

class GetHistoryInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override { return scheddCommandFilter(49, *this); }
  // A host outside the cluster gets -2, as for no history file.
  int validateFailure() override;
  void do_command() override;
};

#endif
