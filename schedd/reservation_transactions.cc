/*
 * Keeps the daemon's reservation tree, its stored reservation queue and the central manager's view
 * in step. The inbound commands decode their arguments from the stream and then act on the
 * LmDaemon singleton: a reservation is changed or removed under the tree's write lock, with the
 * stored copy updated inside the same locked section, while a step binding takes that step's own
 * lock. The sync transaction works the other way round: it sends what the tree holds, reads the
 * peer's list and merges it one reservation at a time. Failures are logged, and most broken
 * exchanges also set status_ to 0.
 */
#include "schedd/reservation_transactions.h"

#include <vector>

#include "schedd/lm_daemon.h"
#include "schedd/schedd_step.h"
#include "schedd/tree_lock.h"
#include "vdapi/base/names.h"
#include "vdapi/framework/vd_net_process.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/element.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/step.h"
#include "vdapi/model/types.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/lock_trace.h"

using schedd::TreeLockGuard;
using vd::LockMode;

namespace {

// Answers int 0 and ends the record when the int went out; the result.
int answerZero(VdStream& s) { return vd::sendAck(s, 0); }

// Each caller holds the tree's write lock, so the stored queue and the tree change in the same
// order. The result goes only into the callers' log lines; the reservation enters the tree
// whatever it was.
int storeReservation(LmDaemon* d, Reservation* r, const char* fn) {
  return d->queueDoor().withReservationQueue(fn, [&](ReservationQueue& q) { return q.store(*r); });
}

}  // namespace

// ---- ChangeReservation 124 ----

void ChangeReservationInboundTransaction::do_command() {
  static const char* const kFn = "virtual void ChangeReservationInboundTransaction::do_command()";
  stream_->decode();
  Element* e = nullptr;
  Reservation* r = nullptr;
  // The cast yields null for an element of another type, so a failed decode and a wrong object
  // share the branch below. There e may still be set, and it is freed because nothing else holds
  // it.
  if (Element::route_decode(*stream_, e) && e) r = dynamic_cast<Reservation*>(e);
  if (!r) {
    if (e) vd::freeElement(e);
    dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: failed to receive a Reservation object from the CM.\n");
    status_ = 0;
    return;
  }
  // Sent before the tree lock is taken, so the central manager does not wait for the lock or the
  // store. The 0 therefore says that the object arrived, not that it was stored.
  answerZero(*stream_);
  dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Received Reservation %s from the CM.\n", r->id().c_str());
  if (vd::debugEnabled(D_RESERVATION)) dprintfx(D_RESERVATION, "%s\n", r->to_string().c_str());
  LmDaemon* d = LmDaemon::theLmDaemon;
  if (!d) {
    // No tree has taken the decoded object yet, so it is still this method's to free.
    vd::freeElement(r);
    return;
  }
  // Held to the end of the method: between the drop of the old object and the entry of the new one
  // the id is missing from the tree, and no other holder of this lock may see that gap.
  TreeLockGuard g(d->globalScheddReservationTreeLock, LockMode::kWrite, kFn, true);
  if (Reservation* old = d->locateReservation(r->id())) {
    dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Delete existing reservation %s in globalScheddReservationTreePath.\n",
             r->id().c_str());
    d->dropReservation(old, kFn);
    int rc = storeReservation(d, r, kFn);
    dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Update Reservation %s in ReservationQueue, rc=%d.\n",
             r->id().c_str(), rc);
  } else {
    int rc = storeReservation(d, r, kFn);
    dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Store Reservation %s in ReservationQueue, rc=%d.\n",
             r->id().c_str(), rc);
  }
  // Common to both branches. From here the tree holds r, which is why this path has no
  // freeElement.
  d->enterReservation(r, kFn);
  dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Added Reservation %s: globalScheddReservationTreePath.size()=%d\n",
           r->id().c_str(), d->reservationTreeSize());
}

// ---- RemoveReservation 125 ----

void RemoveReservationInboundTransaction::do_command() {
  static const char* const kFn = "virtual void RemoveReservationInboundTransaction::do_command()";
  string id;
  int end = 0;
  stream_->decode();
  if (!stream_->route(id)) {
    dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot receive reservation_id from CM.\n");
    vd::sendAck(*stream_, -1);
    return;
  }
  dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Received reservation_id=%s\n", id.c_str());
  // The end time follows the id as a bare XDR integer, so the two reads must keep this order. A
  // failure of either answers -1 and leaves the tree untouched.
  if (!xdr_int(stream_->xdrs(), &end)) {
    dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot receive actual reservation end time from CM.\n");
    vd::sendAck(*stream_, -1);
    return;
  }
  dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Received actual reservaiton end time %d\n", end);
  LmDaemon* d = LmDaemon::theLmDaemon;
  if (d) {
    TreeLockGuard g(d->globalScheddReservationTreeLock, LockMode::kWrite, kFn, true);
    // An id that is not in the tree is no error: nothing is done and 0 is still answered, so a
    // removal sent twice succeeds both times.
    if (Reservation* r = d->locateReservation(id)) {
      if (d->historySettings().accounting.load() & kAcctReservation) {
        dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Appending reservation %s to history file.\n", id.c_str());
        {
          static const char* const kSet = "void Reservation::setActualReservationEndTime(long int)";
          vd::valueTrace(r->rwLock(), kSet, "Attempting to lock Reservation for write", "RES: ");
          // The tree lock alone is not enough here. ReservationSync reads a reservation under this
          // inner lock after it has let the tree lock go, so the write needs the inner lock too.
          r->rwLock().p();
          r->setActualReservationEndTime(end);
          r->rwLock().v();
        }
        // Comes after the end time is set, so that the record carries it, and before the drop
        // below, after which r must not be used.
        d->appendReservationHistory(r);
      }
      int rc = d->queueDoor().withReservationQueue(kFn, [&](ReservationQueue& q) { return q.eliminate(*r); });
      dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Removed Reservation %s from ReservationQueue, rc=%d.\n",
               id.c_str(), rc);
      dprintfx(D_RESERVATION,
               "RES: RemoveReservationCmd: Delete existing reservation %s in globalScheddReservationTreePath.\n",
               id.c_str());
      d->dropReservation(r, kFn);
    }
  }
  // Outside the guard's scope, so the tree is already unlocked while the answer goes out. Unlike
  // ChangeReservation, the answer follows the work.
  answerZero(*stream_);
}

// ---- JobBind 126 ----

void JobBindInboundTransaction::do_command() {
  static const char* const kLock = "RES: JobBindCmd";
  static const char* const kFind = "RES: JobBindCmd: findStep";
  dprintfx(D_RESERVATION, "RES: Enter JobBindInboundTransaction::do_command\n");
  string stepId, resId;
  stream_->decode();
  if (!stream_->route(stepId)) {
    dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive stepid from CM.\n");
    status_ = 0;
    return;
  }
  dprintfx(D_RESERVATION, "RES: JobBindCmd: Received stepid=%s\n", stepId.c_str());
  if (!stream_->route(resId)) {
    dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive reservation_id from CM.\n");
    status_ = 0;
    return;
  }
  dprintfx(D_RESERVATION, "RES: JobBindCmd: Received reservation_id=%s\n", resId.c_str());
  int rc = answerZero(*stream_);
  dprintfx(D_RESERVATION, "RES: JobBindCmd: send_ack to CM, rc = %d\n", rc);
  LmDaemon* d = LmDaemon::theLmDaemon;
  // The lookup hands the step back with a reference, which rel_stepRef returns at the end; the
  // early return below has none to give back.
  ScheddStep* s = d ? d->findLiveStep(stepId, kFind) : nullptr;
  if (!s) {
    dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot find step %s.\n", stepId.c_str());
    return;
  }
  {
    // The inner block ends this lock before the reference is released. The release may be the last
    // one, and the lock is a member of the step record.
    vd::ValueLockGuard g(s->stepLock, LockMode::kWrite, kLock, "ScheddStep lock");
    Step* step = s->step();
    // Must be a copy: reservationId() gives access to the field itself, which the next line
    // overwrites.
    string old = step->reservationId();
    step->reservationId() = resId;
    step->requestedReservationId() = "";
    dprintfx(D_RESERVATION, "RES: JobBindCmd: step %s: change reservation_id from (%s) to (%s).\n",
             step->id().c_str(), old.c_str(), resId.c_str());
    // Stored with the step lock still held, so no other writer can slip in between the change and
    // its saved copy. A negative result is logged and the binding stays in memory.
    if (d->storeStep(step, "virtual void JobBindInboundTransaction::do_command()") < 0) {
      dprintfx(D_ALWAYS, "RES: JobBindCmd: JobQueue update failed for Step %s.\n", step->id().c_str());
    }
  }
  s->rel_stepRef("virtual void JobBindInboundTransaction::do_command()");
}

// ---- ReservationSync 132 ----

ReservationSyncOutboundTransaction::ReservationSyncOutboundTransaction()
    : OutboundTransAction(vd::kCmdReservationSync, SOCK_TYPE_STREAM) {
  high_kind_ = 2;
  low_kind_ = 3;
}

// Counts its own calls and ignores the argument. With a limit of 5, calls one to five return 1 and
// the sixth returns 0.
int ReservationSyncOutboundTransaction::reInit(int) { return ++attempts_ <= limit_ ? 1 : 0; }

void ReservationSyncOutboundTransaction::do_command() {
  static const char* const kFn = "virtual void ReservationSyncOutboundTransaction::do_command()";
  // Reset on entry because a retry runs the same object again, and the counts describe one pass.
  sent_ = received_ = 0;
  LmDaemon* d = LmDaemon::theLmDaemon;
  if (!d) {
    status_ = 0;
    return;
  }
  dprintfx(D_SCHEDD | D_RESERVATION, "RES_SYNC: Sending all reservations to CM.\n");
  std::vector<Reservation*> mine;
  {
    // The lock covers only the collecting. Each collected reservation carries a reference, so it
    // outlives a removal from the tree while the slower sending goes on unlocked.
    TreeLockGuard g(d->globalScheddReservationTreeLock, LockMode::kRead, kFn, true);
    d->collectReservations(mine, kFn);
  }
  stream_->encode();
  size_t i = 0;
  for (; i < mine.size(); i++) {
    Reservation* r = mine[i];
    // Shared lock on the one reservation, so RemoveReservation cannot set its end time halfway
    // through the encoding.
    r->rwLock().pr();
    dprintfx(D_RESERVATION, "RES_SYNC: Sending reservation %s.\n", r->id().c_str());
    Element* e = r;
    int ok = stream_->route(e);
    r->rwLock().v();
    // Given back before the result is tested, so the failing entry is released as well.
    r->rel_ref(kFn);
    if (!ok) {
      status_ = 0;
      break;
    }
    sent_++;
  }
  // Releases what the loop never reached. Entry i has already been released when the send broke
  // off, hence the extra 1: with five reservations and a failure at i = 2, entries 3 and 4 remain.
  // After a full run i is 5 and nothing is left.
  for (size_t k = i + (i < mine.size() ? 1 : 0); k < mine.size(); k++) mine[k]->rel_ref(kFn);
  if (!status_) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error sending reservations to CM.\n");
    return;
  }
  dprintfx(D_RESERVATION, "RES_SYNC: Sending end of reservations marker.\n");
  Element* marker = Element::allocate_int(-1);
  int ok = stream_->route(marker);
  // The marker is freed before the result is looked at, so both outcomes release it.
  vd::freeElement(marker);
  if (!ok) {
    status_ = 0;
    dprintfx(D_ALWAYS, "RES_SYNC: Error sending end of reservations marker to CM.\n");
    return;
  }
  dprintfx(D_RESERVATION, "RES_SYNC: Sending endofrecord.\n");
  if (!stream_->endofrecord(1)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to CM.\n");
    return;
  }
  stream_->decode();
  dprintfx(D_SCHEDD | D_RESERVATION, "RES_SYNC: Receiving reservations from CM.\n");
  std::vector<Reservation*> theirs;
  for (;;) {
    Element* e = nullptr;
    if (!Element::route_decode(*stream_, e) || !e) {
      dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from CM.\n");
      status_ = 0;
      break;
    }
    if (e->sub_type() == kTypeReservation) {
      Reservation* r = static_cast<Reservation*>(e);
      // This reference belongs to the list and is returned in the loop below, after the tree has
      // taken the reservation.
      r->get_ref(kFn);
      theirs.push_back(r);
      dprintfx(D_RESERVATION, "RES_SYNC: Receiving reservation %s, update_count %d, from CM.\n", r->id().c_str(),
               r->updateCount());
      received_++;
      continue;
    }
    int type = e->sub_type();
    if (type == kTypeInteger) {
      dprintfx(D_RESERVATION, "RES_SYNC: End of reservations from CM.\n");
    } else {
      // Ends the list just as an integer does. status_ is left as it was, so the pass goes on to
      // the end of the record.
      dprintfx(D_ALWAYS, "RES_SYNC: Received unexpected data type (%d:%s) from CM.\n", type, type_to_string(type));
    }
    vd::freeElement(e);
    break;
  }
  // What arrived is applied also after a receive failure.
  for (Reservation* r : theirs) {
    // Taken anew for each reservation, so other users of the tree get their turn during a long
    // merge, yet never find an id dropped and not yet replaced.
    TreeLockGuard g(d->globalScheddReservationTreeLock, LockMode::kWrite, kFn, true);
    if (Reservation* old = d->locateReservation(r->id())) {
      dprintfx(D_RESERVATION, "RES_SYNC: Replacing existing reservation with reservation from CM.\n");
      d->dropReservation(old, kFn);
      int rc = storeReservation(d, r, kFn);
      dprintfx(D_RESERVATION, "RES_SYNC: Update Reservation %s in ReservationQueue, rc=%d.\n", r->id().c_str(), rc);
    } else {
      // The numbering never goes back: a lower number is refused by the
      // store and logged, and the reservation is stored all the same.
      int set = d->queueDoor().withReservationQueue(kFn, [&](ReservationQueue& q) { return q.setCluster(r->number()); });
      if (set < 0) {
        dprintfx(D_RESERVATION, "RES_SYNC: The reservation numbering keeps its value above %d.\n", r->number());
      }
      int rc = storeReservation(d, r, kFn);
      dprintfx(D_RESERVATION, "RES_SYNC: Store Reservation %s in ReservationQueue, rc=%d.\n", r->id().c_str(), rc);
    }
    d->enterReservation(r, kFn);
    r->rel_ref(kFn);
  }
  // After a failed receive the position in the stream is unknown, so neither the record end nor an
  // acknowledgement is attempted.
  if (!status_) return;
  dprintfx(D_RESERVATION, "RES_SYNC: Receiving endofrecord.\n");
  if (!stream_->skiprecord()) {
    status_ = 0;
    dprintfx(D_ALWAYS, "RES_SYNC: Error receiving endofrecord.\n");
    return;
  }
  stream_->encode();
  dprintfx(D_RESERVATION, "RES_SYNC: Sending acknowledgement to CM.\n");
  int zero = 0;
  if (!xdr_int(stream_->xdrs(), &zero)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "RES_SYNC: Error Sending acknowledgement to CM.\n");
  } else {
    dprintfx(D_RESERVATION, "RES_SYNC: Sending endofrecord.\n");
    if (!stream_->endofrecord(1)) {
      status_ = 0;
      dprintfx(D_ALWAYS, "RES_SYNC: Error Sending endofrecord.\n");
    }
  }
  // Also reached when the acknowledgement failed, since the received reservations are in the tree
  // by then.
  dprintfx(D_SCHEDD | D_RESERVATION, "RES_SYNC: Sent %d reservations to CM, received %d reservations from CM.\n",
           sent_, received_);
}
