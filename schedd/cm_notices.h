// The queue daemon's machine record for the collector (SendVdMachine 19):
// encoded once when the notice is made, never resent (the next interval
// sends a fresh one). The other notices are in notices.h and
// report_transactions.h.
#ifndef SCHEDD_CM_NOTICES_H
#define SCHEDD_CM_NOTICES_H

#include <memory>

#include "vdapi/framework/trans_action.h"
#include "vdapi/net/datum.h"

class VdBufferStream;
class VdMachine;

class SendVdMachineOutboundTransaction : public OutboundTransAction {
 public:
  // Encodes `machine` under 0x23000013 at once; a record that cannot be
  // buffered is logged and an empty notice is queued all the same.
  explicit SendVdMachineOutboundTransaction(VdMachine* machine);
  ~SendVdMachineOutboundTransaction() override;
  void do_command() override;
  int reInit(int) override { return 0; }
  // The bytes buffered (tests).
  const datum& buffer() const { return buffer_; }

 private:
  VdMachine* machine_;
  datum buffer_{nullptr, 0};
  std::unique_ptr<VdBufferStream> buffer_stream_;
};

#endif
