// XEventCommand: the keyboard report to the local machine daemon,
// datagram 28 with an empty body (the library's datagram head, then the end
// of the record). Made by Kbdd::update_startd and owned by its queue.
#ifndef KBDD_XEVENT_COMMAND_H
#define KBDD_XEVENT_COMMAND_H

#include "vdapi/framework/trans_action.h"

class XEventCommand : public OutboundTransAction {
 public:
  XEventCommand();

  // Ends the record; its result is the attempt's status.
  void do_command() override;
  // 0: a report that could not be delivered is dropped (logged at
  // D_FULLDEBUG). A keyboard report is worth nothing one period later, and
  // retrying would pile reports up while the machine daemon is away; the
  // next tick with input sends a fresh one.
  int reInit(int attempt) override;
};

#endif
