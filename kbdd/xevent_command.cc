/*
 * Sends the keyboard report as a record without fields, so closing the record is the whole
 * command; a failed delivery is logged and given up.
 */
#include "kbdd/xevent_command.h"

#include "vdapi/log/dprintf.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/socket_type.h"
#include "vdapi/net/vd_stream.h"

XEventCommand::XEventCommand() : OutboundTransAction(vd::kCmdXEvent, SOCK_TYPE_DGRAM) {}

void XEventCommand::do_command() { status_ = stream_->endofrecord(1); }

int XEventCommand::reInit(int attempt) {
  dprintfx(D_FULLDEBUG, "The keyboard report did not reach the machine daemon (attempt %d); it is dropped.\n",
           attempt);
  return 0;
}
