#include "vdapi/client/remote_return_transaction.h"

#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/return_data.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

RemoteReturnDataOutboundTransaction::RemoteReturnDataOutboundTransaction(ReturnData* record, VdMachine* destination,
                                                                         bool toListener)
    : OutboundTransAction(vd::kCmdRemoteReturn, SOCK_TYPE_STREAM), record_(record) {
  setMachine(destination);
  high_kind_ = vd::kWriterQueueDaemon;
  // The waiting command reads its answer as a query client: the objects
  // of a query answer carry what a query client may see, and no more.
  low_kind_ = toListener ? vd::kDestQueryClient : vd::kDestQueueDaemon;
  record_->get_ref("RemoteReturnDataOutboundTransaction");
}

RemoteReturnDataOutboundTransaction::~RemoteReturnDataOutboundTransaction() {
  record_->rel_ref("RemoteReturnDataOutboundTransaction");
}

void RemoteReturnDataOutboundTransaction::do_command() {
  answer_ = -1;
  VdStream& s = *stream();
  s.encode();
  Element* e = record_;
  if (!s.route(e) || !s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot send the return data.\n", __PRETTY_FUNCTION__);
    setStatus(0);
    return;
  }
  int ack = -1;
  if (!vd::receiveAck(s, ack)) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: No acknowledgement of the return data.\n", __PRETTY_FUNCTION__);
    setStatus(0);
    return;
  }
  answer_ = ack;
  if (ack != 1) {
    // Refused as unreadable or not its own: another attempt would be
    // refused the same way.
    dprintfx(D_ALWAYS, "(MUSTER) %s: The return data was refused (%d).\n", __PRETTY_FUNCTION__, ack);
  }
  setStatus(1);
}

int RemoteReturnDataOutboundTransaction::reInit(int attempt) {
  (void)attempt;
  if (++attempts_ <= limit_) return 1;
  dprintfx(D_ALWAYS, "(MUSTER) %s: Giving up the return data after %d attempts.\n", __PRETTY_FUNCTION__, attempts_);
  return 0;
}
