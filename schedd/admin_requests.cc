/*
 * Decodes one element per request, acts on it and acknowledges it. The purge keeps its decoded
 * record in parms_ until destruction, checks the sender and the list, and passes each machine name
 * to the daemon before it answers. The two accounting switches share one body, which asks the
 * subclass's texts() for the bit to change and the lines to log.
 */
#include "schedd/admin_requests.h"

#include "schedd/lm_daemon.h"
#include "vdapi/auth/security_compat.h"
#include "vdapi/framework/vd_net_process.h"
#include "vdapi/history/history_file.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/element.h"
#include "vdapi/net/vd_stream.h"

// ---- Purge 71 ----

ControlInboundTransaction::~ControlInboundTransaction() { vd::freeElement(parms_); }

void ControlInboundTransaction::do_command() {
  stream_->decode();
  Element* e = nullptr;
  if (!Element::route_decode(*stream_, e) || !e) {
    dprintfx(D_ALWAYS, "PURGE: Cannot receive cmd parameters from vdctl.\n");
    status_ = 0;
    return;
  }
  parms_ = dynamic_cast<CtlParms*>(e);
  if (!parms_) {
    // Another type leaves parms_ null, so the destructor would not free this element.
    vd::freeElement(e);
    dprintfx(D_ALWAYS, "PURGE: Cannot receive cmd parameters from vdctl.\n");
    status_ = 0;
    return;
  }
  // Who asks is the connection's proved peer; the record's uid and name
  // are the sender's claim and decide nothing.
  int answer = 1;
  // The identity is checked first: a sender who is no administrator gets -3 even when the list is
  // empty, where an administrator gets -1.
  if (!vd::verifySecAdmin(stream_)) {
    dprintfx(D_ALWAYS, "PURGE: Only VD admin is permitted to issue control commands.\n");
    answer = -3;
  } else if (parms_->machineList().size() == 0) {
    dprintfx(D_ALWAYS, "PURGE: No host specified.\n");
    answer = -1;
  }
  if (answer == 1) {
    LmDaemon* d = LmDaemon::theLmDaemon;
    Vector<string>& machines = parms_->machineList();
    for (int i = 0; i < machines.size(); i++) {
      dprintfx(D_ALWAYS, "PURGE: Purging machine %s.\n", machines[i].c_str());
      if (d) d->purgeCommand(machines[i].c_str());
    }
  }
  if (!vd::sendAck(*stream_, answer)) status_ = 0;
}

// ---- ControlAccounting 113, ControlReservationAccounting 145 ----

void AccountingSwitchInbound::do_command() {
  const Texts& t = texts();
  stream_->decode();
  Element* e = nullptr;
  if (!Element::route_decode(*stream_, e) || !e) {
    dprintfx(D_ALWAYS, "%s: Error routing control value for %s", t.fn, t.name);
    status_ = 0;
    return;
  }
  LmDaemon* d = LmDaemon::theLmDaemon;
  int value = 0;
  // Only an integer element moves the switch: 0 turns the bit's accounting off, any other value
  // turns it on.
  if (e->sub_type() == kTypeInteger && e->to_int(value) && d) {
    dprintfx(D_ALWAYS, "%s", value == 0 ? t.off : t.on);
    d->switchAccounting(t.bit, value != 0);
  }
  if (!vd::sendAck(*stream_, 1)) status_ = 0;
  // Nothing keeps this element, so it is freed here rather than in a destructor.
  vd::freeElement(e);
}

// The static table is built once, so the returned reference stays valid after the call.
const AccountingSwitchInbound::Texts& ControlAccountingCommand::texts() const {
  static const Texts t{kAcctJob, "virtual void ControlAccountingCommand::do_command()",
                       "Request received to disable accounting\n", "Request received to resume accounting\n",
                       "ControlAccountingCommand"};
  return t;
}

const AccountingSwitchInbound::Texts& ControlReservationAccountingCommand::texts() const {
  static const Texts t{kAcctReservation, "virtual void ControlReservationAccountingCommand::do_command()",
                       "Request received to disable reservation accounting\n",
                       "Request received to resume reservation accounting\n",
                       "ControlReservationAccountingCommand"};
  return t;
}
