/*
 * Carries one machine's protocol version between daemons: the outbound side writes the name and
 * then the version, and the inbound side must read them in that same order.
 */
#include "vdapi/queue/protocol_reset.h"

#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

OutProtocolResetCommand::OutProtocolResetCommand(int attempts, int limit, int version, const string& machine)
    : OutboundTransAction(vd::kCmdProtocolReset, SOCK_TYPE_STREAM), retry_(limit), version_(version),
      machine_(machine) {
  retry_.attempts = attempts;
}

void OutProtocolResetCommand::do_command() {
  stream_->encode();
  if (!stream_->route(machine_) || !xdr_int(stream_->xdrs(), &version_) || !stream_->endofrecord(1)) status_ = 0;
}

int OutProtocolResetCommand::reInit(int) {
  // With a limit of 3 and attempts starting at 0, failures one to three return 1; the fourth makes
  // the count 4 and gives up.
  if (retry_.again()) return 1;
  dprintfx(D_ALWAYS, "ProtocolReset for %s: transaction tried %d times; giving up.\n", machine_.c_str(),
           retry_.made());
  return 0;
}

void InProtocolResetCommand::do_command() {
  stream_->decode();
  if (!stream_->route(machine_) || !xdr_int(stream_->xdrs(), &version_)) {
    dprintfx(D_ALWAYS, "ProtocolReset: the machine name and version could not be read.\n");
    status_ = 0;
    return;
  }
  // A machine not known here is passed over without touching status_, since the message itself was
  // read.
  if (Machine* m = Machine::find_machine(machine_.c_str())) m->setVersion(version_);
}
