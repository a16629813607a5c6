/*
 * Encodes a machine record into a memory buffer when the transaction is built and copies those
 * bytes to the outgoing stream when the command runs. The machine is read only in the constructor,
 * so what goes out is its state at that moment.
 */
#include "schedd/cm_notices.h"

#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

SendVdMachineOutboundTransaction::SendVdMachineOutboundTransaction(VdMachine* machine)
    : OutboundTransAction(vd::kCmdSendVdMachine, SOCK_TYPE_STREAM),
      machine_(machine),
      buffer_stream_(new VdBufferStream(&buffer_)) {
  high_kind_ = 2;
  low_kind_ = 3;
  buffer_stream_->encode();
  buffer_stream_->setRouteWord(routeFlag());
  Element* e = machine_;
  // The && order matters: a null machine or a failed route skips the flush and ends in the log
  // line.
  if (machine_ && buffer_stream_->route(e) && buffer_stream_->xdrbuf_flush()) {
    buffer_stream_->setRouteWord(0);
  } else {
    dprintfx(D_ALWAYS, "SendVdMachine: Failed to buffer machine context.\n");
  }
}

SendVdMachineOutboundTransaction::~SendVdMachineOutboundTransaction() {
  // The XDR free direction of the buffer frees its bytes.
  buffer_stream_->xdrs()->x_op = XDR_FREE;
  buffer_stream_->route(&buffer_);
}

void SendVdMachineOutboundTransaction::do_command() {
  stream_->encode();
  if (!stream_->route(&buffer_)) {
    dprintfx(D_ALWAYS, "SendVdMachine: Failed to send machine context to central manager.\n");
    status_ = 0;
    return;
  }
  // The record is closed only after the whole buffer was routed.
  if (!stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS, "SendVdMachine: Failed to send endofrecord to central manager.\n");
    status_ = 0;
  }
}
