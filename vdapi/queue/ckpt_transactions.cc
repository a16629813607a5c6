/*
 * Carries checkpoint records and orders between daemons, one record and one answer word for each
 * exchange. The outbound side sends its record in do_command, waits for the word and passes it to
 * answered(); reInit decides on another try and calls gaveUp() when there is none. The inbound
 * side decodes into a record the caller supplies and, except in receiveDataNoAnswer, acknowledges
 * it.
 */
#include "vdapi/queue/ckpt_transactions.h"

#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/ckpt_update_data.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

namespace {
const char* const kHolder = "checkpoint transaction";
}

RecordOutboundTransaction::RecordOutboundTransaction(int command, Element* record, int highKind, int lowKind)
    : OutboundTransAction(command, SOCK_TYPE_STREAM), record_(record) {
  high_kind_ = highKind;
  low_kind_ = lowKind;
}

void RecordOutboundTransaction::do_command() {
  stream_->encode();
  // The record must be closed with endofrecord before the wait below, as the peer answers after it
  // has decoded the record. A failure on either leg sets status_ to 0 and skips answered().
  if (!record_ || !stream_->route(record_) || !stream_->endofrecord(1)) {
    status_ = 0;
    return;
  }
  int ack = -1;
  if (!vd::receiveAck(*stream_, ack)) {
    status_ = 0;
    return;
  }
  answered(ack);
}

// Returns 1 for another try and 0 once the retries are used up, after gaveUp() has run.
int RecordOutboundTransaction::reInit(int) {
  if (retry_.again()) return 1;
  dprintfx(D_ALWAYS, "%s: transaction tried %d times; giving up.\n", transaction_name(command_), retry_.made());
  gaveUp();
  return 0;
}

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* record, int highKind, int lowKind)
    : CkptUpdateOutboundTransaction(vd::kCmdCkptUpdate, record, highKind, lowKind) {}

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(int command, CkptUpdateData* record, int highKind,
                                                             int lowKind)
    : RecordOutboundTransaction(command, record, highKind, lowKind) {
  // The transaction holds its own reference from here to its destructor, so the caller may drop
  // its reference while tries go on. Both calls pass the same kHolder tag.
  if (record) record->get_ref(kHolder);
}

CkptUpdateOutboundTransaction::~CkptUpdateOutboundTransaction() {
  if (record()) record()->rel_ref(kHolder);
}

// The cast holds because the constructors take nothing but a CkptUpdateData.
CkptUpdateData* CkptUpdateOutboundTransaction::record() const { return static_cast<CkptUpdateData*>(record_); }

void CkptUpdateOutboundTransaction::gaveUp() {
  if (record()) {
    dprintfx(D_ALWAYS, "%s: checkpoint event %d of step %s was not delivered.\n", transaction_name(command_),
             record()->event(), record()->stepId().c_str());
  }
}

void CkptUpdateOutboundTransaction::answered(int word) {
  // For a request the peer's word is a result, stored in the record as word 3 for whoever holds
  // the record; for other events it is dropped.
  if (record() && record()->event() == CkptUpdateData::kRequest) record()->setWord(3, word);
}

RemoteCkptUpdateOutboundTransaction::RemoteCkptUpdateOutboundTransaction(CkptUpdateData* record)
    : CkptUpdateOutboundTransaction(vd::kCmdRemoteCkptUpdate, record, 2, 2) {}

CkptOrderOutboundTransaction::CkptOrderOutboundTransaction(CkptParms* order, int highKind, int lowKind)
    : RecordOutboundTransaction(vd::kCmdCkptOrder, order, highKind, lowKind) {
  if (order) order->get_ref(kHolder);
}

CkptOrderOutboundTransaction::~CkptOrderOutboundTransaction() {
  if (order()) order()->rel_ref(kHolder);
}

CkptParms* CkptOrderOutboundTransaction::order() const { return static_cast<CkptParms*>(record_); }

void CkptOrderOutboundTransaction::gaveUp() {
  // The order itself is told of the failure, while this transaction still holds its reference.
  if (order()) order()->ckptOrderFailure();
}

int decodeRecord(VdStream& s, Element* record) {
  s.decode();
  if (!record || !s.route(record)) return -1;
  // Skips what is left of the record, so that the stream stands at its end before an answer goes
  // out.
  s.skiprecord();
  return 0;
}

int receiveRecord(VdStream& s, Element* record) {
  // A record that could not be decoded gets no acknowledgement.
  if (decodeRecord(s, record) != 0) return -1;
  return vd::sendAck(s, 1) ? 0 : -1;
}

int CkptUpdateInboundTransaction::receiveData(CkptUpdateData* record) { return receiveRecord(*stream_, record); }

// The sender still waits for a word, so the caller has to send one itself.
int CkptUpdateInboundTransaction::receiveDataNoAnswer(CkptUpdateData* record) {
  return decodeRecord(*stream_, record);
}

int CkptOrderInboundTransaction::receiveData(CkptParms* order) { return receiveRecord(*stream_, order); }
