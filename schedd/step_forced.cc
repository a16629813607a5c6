// Forced step updates and verification. When an order to a machine is
// cancelled, fails for good or finds the step unknown there, a machine
// status is fed into the state machine as if that machine had reported
// it: the purges on the calling thread, the forced updates on a thread of
// their own (their callers run on a machine queue's thread and must never
// wait for a step lock). Verification asks the machines of a step the
// daemon is unsure of.
#include <stdint.h>
#include <string.h>

#include "schedd/lm_daemon.h"
#include "schedd/schedd_step.h"
#include "schedd/step_transactions.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/sync/sem_internal.h"
#include "vdapi/sync/thread.h"

namespace {

const char* const kStepLock = "ScheddStep lock";
const char* const kCommError =
    "The Schedd daemon forced this job into reject state due to an internal communication error, attempting to "
    "communicate with startd on ";

int statusOf(ScheddStep* s, int j) {
  Status* st = s->machineStatus(j);
  return st ? st->state() : -1;
}

// The arguments of a forced reject: the step, the machine and a copy of
// the reason.
struct RejectArgs {
  ScheddStep* step;
  VdMachine* machine;
  char* reason;
};

void forceRejectBody(void* arg) {
  RejectArgs* a = static_cast<RejectArgs*>(arg);
  char* argv[3] = {reinterpret_cast<char*>(a->step), reinterpret_cast<char*>(a->machine), a->reason};
  delete a;
  LmDaemon::forceRejectThread(3, argv);
}

// Applies `code` for `machine` under the step lock, with `message` (may
// be empty) in the machine's Status. Nothing when the machine is no longer
// the step's (a new dispatch built a new list).
void forcedUpdate(ScheddStep* s, VdMachine* machine, int code, const string& message, const char* name) {
  {
    vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, name, kStepLock);
    for (int j = 0; j < s->machineCount(); j++) {
      if (s->machine(j) != machine || !machine) continue;
      Status* st = s->machineStatus(j);
      // A forced remove has nothing to do where the machine already ended it.
      if (code == Status::REMOVED && st && (st->state() == Status::REMOVED || st->state() == Status::COMPLETE)) break;
      if (st) {
        if (message.length() > 0) st->setMessage(message, Status::MSG_ERROR);
        s->reportedStatus(j) = st;
      }
      if (LmDaemon* d = LmDaemon::theLmDaemon) d->updateJobStatus(s, code, j);
      break;
    }
  }
  s->rel_stepRef(name);
}

}  // namespace

// ---- purges ----

// Runs `code` for machine i with the step lock held: the step's own purge
// holds it already on this thread; a machine purge does not.
static void purgeWith(LmDaemon* d, ScheddStep* s, int code, int i, const char* name) {
  if (i < 0 || i >= s->machineCount()) {
    dprintfx(D_ALWAYS, "%s: Step %s has no machine at index %d; nothing applied.\n", name, s->id().c_str(), i);
    return;
  }
  if (s->stepLock.internal()->heldByCaller()) {
    d->updateJobStatus(s, code, i);
    return;
  }
  vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, name, kStepLock);
  d->updateJobStatus(s, code, i);
}

void LmDaemon::purgeReject(ScheddStep* s, int i) { purgeWith(this, s, Status::REJECTED, i, "LmDaemon::purgeReject"); }
void LmDaemon::purgeRemove(ScheddStep* s, int i) { purgeWith(this, s, Status::REMOVED, i, "LmDaemon::purgeRemove"); }
void LmDaemon::purgeIdle(ScheddStep* s, int i) { purgeWith(this, s, Status::VACATING, i, "LmDaemon::purgeIdle"); }
void LmDaemon::purgeComplete(ScheddStep* s, int i) {
  purgeWith(this, s, Status::COMPLETE, i, "LmDaemon::purgeComplete");
}

// ---- forced updates ----

void LmDaemon::forceReject(ScheddStep* s, VdMachine* machine, const string& reason) {
  s->get_stepRef("forceReject");
  RejectArgs* a = new RejectArgs{s, machine, strdup(reason.c_str())};
  int rc = Thread::start(Thread::default_attrs, forceRejectBody, a, 1, "forceRejectThread");
  if (rc < 0 && rc != Thread::kQueued) {
    dprintfx(D_ALWAYS, "forceReject: Cannot start thread to reject step %s.  rc = %d\n", s->id().c_str(), rc);
    free(a->reason);
    delete a;
    s->rel_stepRef("forceReject");
    return;
  }
  dprintfx(D_SCHEDD, "forceReject: Thread TI-%d successfully started to reject step.\n", rc);
}

void LmDaemon::forceRejectThread(int argc, char** argv) {
  if (argc < 3) return;
  ScheddStep* s = reinterpret_cast<ScheddStep*>(argv[0]);
  VdMachine* m = reinterpret_cast<VdMachine*>(argv[1]);
  string message = string("The Schedd daemon forced this step into reject state. ") + string(argv[2]);
  free(argv[2]);
  forcedUpdate(s, m, Status::REJECTED, message, "forceRejectThread");
}

void LmDaemon::forceRemove(ScheddStep* s, int i) {
  VdMachine* m = s->machine(i);
  if (!m) {
    dprintfx(D_ALWAYS, "forceRemove: Step %s has no machine at index %d; no thread started.\n", s->id().c_str(), i);
    return;
  }
  forceRemoveByMachine(s, m);
}

void LmDaemon::forceRemoveByMachine(ScheddStep* s, VdMachine* m) {
  // Whether the machine has already ended the step is decided under the
  // step lock on the forced update's thread: the caller must not wait for
  // that lock, and a report or a new dispatch may be changing the list now.
  if (!m) return;
  s->get_stepRef("forceRemove");
  int rc = Thread::start(Thread::default_attrs, forceRemoveThread, s, m, 1, "forceRemoveThread");
  if (rc < 0 && rc != Thread::kQueued) {
    dprintfx(D_ALWAYS, "forceRemove: Cannot start thread to remove step %s.  rc = %d\n", s->id().c_str(), rc);
    s->rel_stepRef("forceRemove");
    return;
  }
  dprintfx(D_SCHEDD, "forceRemove: Thread TI-%d successfully started to remove step.\n", rc);
}

void LmDaemon::forceRemoveThread(void* step, void* machine) {
  VdMachine* m = static_cast<VdMachine*>(machine);
  string message = string(kCommError) + m->name() + ".\n";
  forcedUpdate(static_cast<ScheddStep*>(step), m, Status::REMOVED, message, "forceRemoveThread");
}

void LmDaemon::forceIdle(ScheddStep* s, int i) {
  VdMachine* m = s->machine(i);
  if (!m) {
    dprintfx(D_ALWAYS, "forceIdle: Step %s has no machine at index %d; no thread started.\n", s->id().c_str(), i);
    return;
  }
  s->get_stepRef("forceIdle");
  int rc = Thread::start(Thread::default_attrs, forceIdleThread, s, m, 1, "forceIdleThread");
  if (rc < 0 && rc != Thread::kQueued) {
    dprintfx(D_ALWAYS, "forceIdle: Cannot start thread to vacate step %s.  rc = %d\n", s->id().c_str(), rc);
    s->rel_stepRef("forceIdle");
    return;
  }
  dprintfx(D_SCHEDD, "forceIdle: Thread TI-%d successfully started to vacate step.\n", rc);
}

void LmDaemon::forceIdleThread(void* step, void* machine) {
  VdMachine* m = static_cast<VdMachine*>(machine);
  string message = string(kCommError) + m->name() + ".\n";
  forcedUpdate(static_cast<ScheddStep*>(step), m, Status::VACATING, message, "forceIdleThread");
}

// ---- unverifiable steps ----

void LmDaemon::noVerification(ScheddStep* s, int i) {
  switch (s->step()->state()) {
    case STATE_PENDING:
      nodeReStartCommand(s, i);
      break;
    case STATE_STARTING: {
      VdMachine* m = s->machine(i);
      if (!m) {
        dprintfx(D_ALWAYS, "noVerification: Step %s has no machine at index %d; no thread started.\n",
                 s->id().c_str(), i);
        break;
      }
      string reason;
      dprintfToBuf(reason, D_NOHEADER, "Verification of step %s on %s failed.", s->id().c_str(), m->name().c_str());
      forceReject(s, m, reason);
      break;
    }
    case STATE_RUNNING:
    case STATE_COMPLETE_PENDING:
    case STATE_REJECT_PENDING:
    case STATE_VACATE_PENDING:
    case STATE_PREEMPTED:
    case STATE_PREEMPT_PENDING:
    case STATE_RESUME_PENDING:
      forceIdle(s, i);
      break;
    case STATE_REMOVE_PENDING:
      forceRemove(s, i);
      break;
    default:
      break;
  }
}

void LmDaemon::nodeReStartCommand(ScheddStep* s, int i) {
  s->get_stepRef("nodeReStartCommand");
  void* index = reinterpret_cast<void*>(static_cast<intptr_t>(i));
  int rc = Thread::start(Thread::default_attrs, nodeReStartThread, s, index, 1, "nodeReStartThread");
  if (rc < 0 && rc != Thread::kQueued) {
    dprintfx(D_ALWAYS, "nodeReStartCommand: Cannot start thread to re-start step %s.  rc = %d\n", s->id().c_str(), rc);
    s->rel_stepRef("nodeReStartCommand");
    return;
  }
  dprintfx(D_SCHEDD, "nodeReStartCommand: Thread TI-%d successfully started to re-start step.\n", rc);
}

void LmDaemon::nodeReStartThread(void* step, void* index) {
  static const char* const kFn = "LmDaemon::nodeReStartThread";
  ScheddStep* s = static_cast<ScheddStep*>(step);
  int i = static_cast<int>(reinterpret_cast<intptr_t>(index));
  {
    vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, kFn, kStepLock);
    LmDaemon* d = LmDaemon::theLmDaemon;
    if (d && statusOf(s, i) == Status::PENDING) {
      VdMachine* m = s->machine(i);
      if (m) {
        JobStartOutboundTransaction* t = new JobStartOutboundTransaction(s, d, i);
        t->get_ref(kFn);
        s->orderFlags(i) |= SORDER_START;
        d->queueStepOrder(t, m);
        t->rel_ref(kFn);
      } else {
        dprintfx(D_ALWAYS, "RESTART: Step %s unable to queue initiate job command to %s.\n", s->id().c_str(), "");
      }
    }
  }
  s->rel_stepRef("nodeReStartThread");
}

// ---- verification ----

void LmDaemon::verifyJobStatus(ScheddStep* s) {
  static const char* const kFn = "virtual void LmDaemon::verifyJobStatus(ScheddStep*)";
  Step* step = s->step();
  dprintfx(D_ALWAYS, "verifyJobStatus: Verifying status of step %s with startd.\n", s->id().c_str());
  switch (step->state()) {
    case STATE_IDLE:
      tellCM(s, STATE_VACATED);
      return;
    case STATE_COMPLETED:
      tellCM(s, STATE_COMPLETED, step->completionCode());
      return;
    case STATE_REMOVED:
    case STATE_NOT_RUN:
      // No report names Not Run: Removed makes the negotiator drop it.
      tellCM(s, STATE_REMOVED);
      return;
    default:
      break;
  }
  int n = step->machineList().count();
  for (int j = 0; j < n; j++) {
    VdMachine* m = s->machine(j);
    if (s->orderFlags(j) & (SORDER_VERIFY | SORDER_START)) {
      dprintfx(D_SCHEDD, "verifyJobStatus: Step %s previous request still queued to %s. Not queuing new one.\n",
               s->id().c_str(), m ? m->name().c_str() : "");
      continue;
    }
    int code = statusOf(s, j);
    if (code == Status::IDLE || code == Status::COMPLETE || code == Status::REMOVED) continue;
    if (!m) {
      dprintfx(D_ALWAYS, "verifyJobStatus: Step %s cannot queue verify job command to %s.\n", s->id().c_str(), "");
      continue;
    }
    dprintfx(D_SCHEDD, "verifyJobStatus: %s Requesting state from %s\n", s->id().c_str(), m->name().c_str());
    VerifyJobOutboundTransaction* t = new VerifyJobOutboundTransaction(s, this, j);
    t->get_ref(kFn);
    s->orderFlags(j) |= SORDER_VERIFY;
    queueStepOrder(t, m);
    t->rel_ref(kFn);
  }
}

void LmDaemon::queueVacateOrder(ScheddStep* s) {
  static const char* const kFn = "LmDaemon::queueVacateOrder";
  LmDaemon* d = LmDaemon::theLmDaemon;
  if (!d) return;
  vd::ValueLockGuard g(s->stepLock, vd::LockMode::kRead, kFn, kStepLock);
  int n = s->step()->machineList().count();
  for (int j = 0; j < n; j++) {
    VdMachine* m = s->machine(j);
    if (!m) {
      dprintfx(D_ALWAYS, "REJECT_PROC: %s unable to queue vacate order to %s.\n", s->id().c_str(), "");
      continue;
    }
    StartdVacateOutboundTransaction* t =
        new StartdVacateOutboundTransaction(s, d, j, OutboundStepTransAction::kRequeue);
    t->get_ref(kFn);
    d->queueStepOrder(t, m);
    t->rel_ref(kFn);
  }
}
