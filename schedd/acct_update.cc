/*
 * Receives one machine's usage report for a step, answers it, and then stores it. The step id and
 * the usage are read first, and the acknowledgement goes out before the step lock is taken, so the
 * lock is not held during network traffic. Under the write lock the usage goes into the sending
 * machine's status, and a per-step counter decides when the total is recomputed.
 */
#include "schedd/acct_update.h"

#include <memory>

#include "schedd/lm_daemon.h"
#include "schedd/schedd_step.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/usage.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/lock_trace.h"

void AcctUpdateInboundTransaction::do_command() {
  static const char* const kFind = "virtual void AcctUpdateInboundTransaction::do_command()";
  static const char* const kLock = "AcctUpdateTransaction::do_command";
  VdMachine* peer = dynamic_cast<VdMachine*>(machine_);
  const char* from = peer ? peer->name().c_str() : "unknown";
  // The decode fills the usage attached beforehand.
  std::unique_ptr<Status> received(new Status());
  DispatchUsage* usage = new DispatchUsage();
  usage->get_ref(kFind);
  received->dispatchUsage(usage);
  usage->rel_ref(kFind);
  string id;
  stream_->decode();
  if (!stream_->route(id)) {
    dprintfx(D_ALWAYS, "ACCT_UPDATE: Cannot receive step id from Startd.\n");
    status_ = 0;
    return;
  }
  // route_decode takes the pointer by reference, so the result counts only if it still points at
  // the status made here.
  Element* e = received.get();
  bool decoded = Element::route_decode(*stream_, e) != 0 && e == received.get();
  LmDaemon* d = LmDaemon::theLmDaemon;
  ScheddStep* s = d ? d->findLiveStep(id, kFind) : nullptr;
  bool answered = false;
  // 1 means the step was found, 0 that it was not; an undecodable report gets no answer.
  if (decoded) answered = vd::sendAck(*stream_, s ? 1 : 0) != 0;
  else status_ = 0;
  if (!s) {
    dprintfx(D_ALWAYS, "ACCT_UPDATE: Cannot find step %s in the tree.\n", id.c_str());
    return;
  }
  {
    vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, kLock, "ScheddStep lock");
    Step* step = s->step();
    Status* st = peer ? step->machineList().statusOf(peer->name().c_str()) : nullptr;
    if (!st) {
      dprintfx(D_ALWAYS, "ACCT_UPDATE: Step %s cannot find status object for %s.\n", id.c_str(), from);
    } else if (!decoded || !answered || !received->dispatchUsage()) {
      dprintfx(D_ALWAYS, "ACCT_UPDATE: %s cannot receive usage from Startd for %s.\n", id.c_str(), from);
    } else {
      if (!st->dispatchUsage()) s->initDispatchUsage(peer);
      if (st->dispatchUsage()) st->dispatchUsage()->assign(*received->dispatchUsage());
      // With 3 machines, reports 1 and 2 only raise the counter; the third gives 3 >= 3, so the
      // total is recomputed and the count restarts at 0.
      int n = s->usageUpdates() + 1;
      if (n >= step->machineList().count()) {
        step->recalcUsageTotal();
        n = 0;
      }
      s->setUsageUpdates(n);
      dprintfx(D_SCHEDD, "ACCT_UPDATE: Step %s received usage from Startd for %s.\n", id.c_str(), from);
    }
  }
  s->rel_stepRef(kFind);
}
