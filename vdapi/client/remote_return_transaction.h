// RemoteReturnDataOutboundTransaction (136): carries one answer record of
// the remote command road to its next stop, a queue daemon of the issuing
// cluster or the waiting command's listener. Queued on the destination's
// machine queue, which runs, retries and destroys it.
#ifndef VDAPI_CLIENT_REMOTE_RETURN_TRANSACTION_H
#define VDAPI_CLIENT_REMOTE_RETURN_TRANSACTION_H

#include "vdapi/framework/trans_action.h"

class ReturnData;
class VdMachine;

class RemoteReturnDataOutboundTransaction : public OutboundTransAction {
 public:
  // Takes a reference on `record` (released with the transaction);
  // `destination` is the machine it is for (may be null in tests).
  // `toListener`: the next stop is the waiting command (route word
  // destination "query client"), else a queue daemon.
  RemoteReturnDataOutboundTransaction(ReturnData* record, VdMachine* destination, bool toListener);
  ~RemoteReturnDataOutboundTransaction() override;

  // Sends the record as one element and reads the answer: 1 received.
  // The status is 0 unless the answer 1 came.
  void do_command() override;
  // Three more attempts after the first, then the record is given up.
  int reInit(int attempt) override;

  ReturnData* record() const { return record_; }
  // The answer read by the last attempt; -1 when none came.
  int answer() const { return answer_; }

 private:
  ReturnData* record_;
  int attempts_ = 0;
  int limit_ = 3;
  int answer_ = -1;
};

#endif
