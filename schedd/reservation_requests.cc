/*
 * Takes a reservation request from a connection, has the central manager decide it and sends the
 * result back. makeReservationCommand completes the request, hands it to an outbound transaction
 * and blocks on a ReservationVerdict that both share. The transaction posts its result from its
 * destructor, so the waiting thread goes on only when the last reference to the transaction is
 * dropped. The request itself stays with the command, which frees it after the reply.
 */
#include "schedd/reservation_requests.h"

#include "schedd/lm_daemon.h"
#include "schedd/schedd_step.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/base/names.h"
#include "vdapi/config/program_names.h"
#include "vdapi/framework/config_lock.h"
#include "vdapi/framework/peer.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/socket_type.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/blocking_region.h"
#include "vdapi/sync/lock_trace.h"

// The first value stands and later ones are ignored. The flag is set under the mutex, so a waiter
// cannot miss it between its check and its sleep; the notify comes after the unlock, so the woken
// thread does not run into a mutex still held here.
void ReservationVerdict::post(int value) {
  {
    std::lock_guard<std::mutex> g(mu);
    if (posted) return;
    posted = true;
    code = value;
  }
  cv.notify_all();
}

// Returns at once when the value was posted before. There is no time limit, so whoever shares the
// verdict must post in the end. The region is declared before the lock and therefore ends after
// the mutex is released.
int ReservationVerdict::wait() {
  vd::BlockingRegion region;
  std::unique_lock<std::mutex> lk(mu);
  cv.wait(lk, [this] { return posted; });
  return code;
}

void MakeReservationInboundTransaction::do_command() {
  if (LmDaemon* d = LmDaemon::theLmDaemon) d->makeReservationCommand(*stream_);
}

// `request` is only borrowed: the maker must keep it alive until the verdict is posted. The
// verdict is shared, so it survives whichever side finishes first.
MakeReservationOutboundTransaction::MakeReservationOutboundTransaction(VdMakeReservationParms* request,
                                                                       std::shared_ptr<ReservationVerdict> verdict)
    : OutboundTransAction(vd::kCmdMakeReservation, SOCK_TYPE_STREAM), request_(request), verdict_(std::move(verdict)) {
  // Routed for the central manager: under a word for nobody in particular
  // the request's own fields would not be read there.
  high_kind_ = 2;
  low_kind_ = 3;
}

// Posting here covers every end alike, be it an answer, a give-up or a transaction nobody queued,
// so the waiter is released in each case. After the post the request may be freed at any moment
// and must not be touched.
MakeReservationOutboundTransaction::~MakeReservationOutboundTransaction() { verdict_->post(result_); }

void MakeReservationOutboundTransaction::do_command() {
  static const char* const kWho = "RES: MakeReservationOutboundTransaction::do_command:";
  // Host "node1" and number 12 give "node1.12.r".
  string id = string::format("%s.%d.r", request_->host().c_str(), request_->number());
  dprintfx(D_RESERVATION, "%s send request to make reservation %s to CM\n", kWho, id.c_str());
  stream_->encode();
  Element* e = request_;
  if (!stream_->route(e)) {
    dprintfx(D_ALWAYS, "%s Cannot send reservation_request for %s. Will retry.\n", kWho, id.c_str());
    status_ = 0;
    return;
  }
  dprintfx(D_RESERVATION, "%s endofrecord\n", kWho);
  if (!stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s Cannot send endofrecord. Will retry.\n", kWho);
    status_ = 0;
    return;
  }
  dprintfx(D_RESERVATION, "%s receive acknowledgement from CM\n", kWho);
  int answer = -8;
  // Turns the stream round: while it still encoded, xdr_int would write `answer` instead of
  // reading it.
  stream_->decode();
  if (!xdr_int(stream_->xdrs(), &answer)) {
    dprintfx(D_ALWAYS, "%s Cannot receive acknowledgement. Will retry.\n", kWho);
    status_ = 0;
    return;
  }
  // A result read is the verdict even when the rest of its record is not.
  result_ = answer;
  if (!stream_->skiprecord()) {
    dprintfx(D_ALWAYS, "%s Cannot receive acknowledgement. Will retry.\n", kWho);
    status_ = 0;
    return;
  }
  // A refusal is a delivered answer: it is not retried.
  if (answer == 0) {
    dprintfx(D_RESERVATION, "%s CM made reservation %s, rc=%d(%s).\n", kWho, id.c_str(), answer, reservation_rc(answer));
  } else {
    dprintfx(D_RESERVATION, "%s CM failed to make reservation %s, rc=%d(%s).\n", kWho, id.c_str(), answer,
             reservation_rc(answer));
  }
}

// Answering 0 lets the transaction end, and its destructor then posts whatever result_ holds.
int MakeReservationOutboundTransaction::reInit(int) {
  if (retry_.again()) return 1;
  dprintfx(D_ALWAYS, "RES: Tried to send request to make reservation %s.%d.r to CM %d times. Giving up.\n",
           request_->host().c_str(), request_->number(), retry_.made());
  return 0;
}

void LmDaemon::makeReservationCommand(VdStream& stream) {
  static const char* const kFn = "void LmDaemon::makeReservationCommand(VdStream&)";
  // This value is what the client gets when no number could be assigned and the central manager is
  // never asked.
  int rc = -9;
  Element* e = nullptr;
  stream.decode();
  VdMakeReservationParms* request = nullptr;
  // An element of another type is decoded but fails the cast; it is freed, and the client gets no
  // acknowledgement.
  if (!Element::route_decode(stream, e) || !(request = dynamic_cast<VdMakeReservationParms*>(e))) {
    vd::freeElement(e);
    dprintfx(D_ALWAYS, "RES: LmDaemon::makeReservationCommand: Cannot receive reservation request.\n");
    return;
  }
  stream.skiprecord();
  // Number and host together name the reservation, so both are set here over anything the sender
  // filled in.
  request->setNumber(createRid());
  request->host() = OfficialHostname;
  // Security: who asks is the proved peer, whatever the request claims.
  const vd::PeerIdentity* peer = vd::currentPeer();
  // Without a proved peer the user is empty and the administrator flag 0.
  request->user() = peer ? peer->userName() : string("");
  request->setAdministrator(peer && peer->isVandrelAdministrator() ? 1 : 0);
  dprintfx(D_RESERVATION | D_SCHEDD, "RES: %s: reservation %s.%d.r for %s (administrator %d), method %d.\n", kFn,
           request->host().c_str(), request->number(), request->user().c_str(), request->administrator(),
           request->method());
  if (request->method() == 9) {
    // An unknown step is passed over without an error. The inner block drops the lock before the
    // step reference is released, so the lock is never let go on a step that may be gone.
    if (ScheddStep* s = findStep(request->stepId(), kFn)) {
      // Taking the lock is the wait: every other holder has let it go.
      {
        vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, kFn, "ScheddStep lock");
        dprintfx(D_RESERVATION, "RES: %s: Wait for the jobstep %s to be queued to the CM.\n", kFn,
                 request->stepId().c_str());
      }
      s->rel_stepRef(kFn);
    }
  }
  // A number of 0, for example, skips the central manager: rc stays -9 and goes straight into the
  // reply.
  if (request->number() < 1) {
    dprintfx(D_RESERVATION, "RES: LmDaemon::makeReservationCommand: ack = %d(%s), rid = %d\n", rc, reservation_rc(rc),
             request->number());
  } else {
    auto verdict = std::make_shared<ReservationVerdict>();
    MakeReservationOutboundTransaction* t = new MakeReservationOutboundTransaction(request, verdict);
    // This reference keeps `t` valid across the queueing. It must be released before the wait:
    // while it is held the destructor cannot run, nothing is posted and this thread would wait for
    // ever.
    t->get_ref(kFn);
    // Without a central manager nobody takes it: its end posts -8.
    sendToNegotiator(t);
    t->rel_ref(kFn);
    {
      vd::ConfigReadYield yield(kFn);
      rc = verdict->wait();
    }
    dprintfx(D_RESERVATION, "RES: LmDaemon::makeReservationCommand: ack = %d(%s)\n", rc, reservation_rc(rc));
  }
  // A failed acknowledgement is only logged. Number and host follow whatever rc says, so a refusal
  // carries them too.
  if (send_ack(stream, rc) < 1) dprintfx(D_ALWAYS, "RES: LmDaemon::makeReservationCommand: Error sending ack\n");
  int number = request->number();
  string host = request->host();
  if (xdr_int(stream.xdrs(), &number) && stream.route(host)) stream.endofrecord(1);
  // Freed only now, since the transaction used this pointer until it posted its verdict.
  vd::freeElement(request);
}
