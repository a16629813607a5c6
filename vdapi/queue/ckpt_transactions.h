// The library's checkpoint transactions. The events of a checkpoint
// (CkptUpdate 93 to a queue daemon, a central manager or an API listener;
// RemoteCkptUpdate 146 to another cluster's queue daemon) carry a
// CkptUpdateData record; the order (CkptOrder 94, to the step's first
// machine) carries a CkptParms record. Each holds one reference on its
// record, retries at most three times after its first attempt and then
// gives up (the order tells its record: ckptOrderFailure).
//
// The exchange: the record as an element and the end of the record; the
// receiver decodes it and answers one int (1: received) in its own
// record. The inbound side's receiveData does that part; a receiver that
// answers a checkpoint request with its verdict decodes with
// receiveDataNoAnswer and writes the int itself.
#ifndef VDAPI_QUEUE_CKPT_TRANSACTIONS_H
#define VDAPI_QUEUE_CKPT_TRANSACTIONS_H

#include "vdapi/framework/trans_action.h"
#include "vdapi/framework/vd_user_command.h"
#include "vdapi/queue/retry_limit.h"

class CkptParms;
class CkptUpdateData;
class Element;

namespace vd {
constexpr int kCkptRetryLimit = 3;
}

// One record sent as an element, acknowledged by one int.
class RecordOutboundTransaction : public OutboundTransAction {
 public:
  void do_command() override;
  int reInit(int attempt) override;
  int failedAttempts() const { return retry_.made(); }

 protected:
  RecordOutboundTransaction(int command, Element* record, int highKind, int lowKind);
  // After the last attempt.
  virtual void gaveUp() {}
  // The int the receiver answered, once it was read.
  virtual void answered(int) {}
  Element* record_;
  vd::RetryLimit retry_{vd::kCkptRetryLimit};
};

class CkptUpdateOutboundTransaction : public RecordOutboundTransaction {
 public:
  // `highKind`/`lowKind`: the route kinds (2 and 3 towards the central
  // manager, 2 and 8 towards an API listener, 5 and 4 from a starter).
  CkptUpdateOutboundTransaction(CkptUpdateData* record, int highKind, int lowKind);
  ~CkptUpdateOutboundTransaction() override;
  CkptUpdateData* record() const;

 protected:
  CkptUpdateOutboundTransaction(int command, CkptUpdateData* record, int highKind, int lowKind);
  void gaveUp() override;
  // For a request event the answer is the receiver's verdict: it lands in
  // the record's accepted word (word(3)), 1 accepted, 0 refused.
  void answered(int word) override;
};

// To another cluster's queue daemon: route kinds 2 and 2.
class RemoteCkptUpdateOutboundTransaction : public CkptUpdateOutboundTransaction {
 public:
  explicit RemoteCkptUpdateOutboundTransaction(CkptUpdateData* record);
};

// To the machine daemon of the step's first machine: route kinds 2 and 4.
class CkptOrderOutboundTransaction : public RecordOutboundTransaction {
 public:
  explicit CkptOrderOutboundTransaction(CkptParms* order, int highKind = 2, int lowKind = 4);
  ~CkptOrderOutboundTransaction() override;
  CkptParms* order() const;

 protected:
  void gaveUp() override;
};

// The receivers' part: decode the record from the request and answer 1.
// 0 = received; -1 the record could not be read (nothing is answered).
int receiveRecord(VdStream& s, Element* record);
// As receiveRecord without the answer: the caller writes its one int with
// vd::sendAck once it has judged the record (a request event's accepted
// word). 0 = decoded; -1 the record could not be read.
int decodeRecord(VdStream& s, Element* record);

class CkptUpdateInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int receiveData(CkptUpdateData* record);
  // Decodes the record and answers nothing (decodeRecord); the caller
  // answers with vd::sendAck(*stream_, word).
  int receiveDataNoAnswer(CkptUpdateData* record);
};

// An order is a user's request about a step: its receivers settle who
// asks and whether that user may (VdUserCommand) after receiveData.
class CkptOrderInboundTransaction : public VdUserCommand {
 public:
  using VdUserCommand::VdUserCommand;
  int receiveData(CkptParms* order);
};

#endif
