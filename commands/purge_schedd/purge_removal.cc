// One step's way out: the purge orders to its machines, each machine
// confirmed (a 63), unknown to its daemon, or given up on; then, once, the
// mail, the file orders, the state Removed and the report to the central
// manager, in that order. The per-step work runs under the step's write
// lock; no connection or queue thread ever waits for another transaction:
// the step's file orders are counted down as each ends, and the last one
// queues the report.
#include <ctime>

#include "commands/purge_schedd/purge_mail.h"
#include "commands/purge_schedd/purge_orders.h"
#include "commands/purge_schedd/purge_schedd.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/resolver.h"
#include "vdapi/queue/machine_queue_set.h"
#include "vdapi/sync/semaphore.h"
#include "vdapi/sync/thread.h"

namespace {

constexpr unsigned long long kMessage = D_ALWAYS | D_NOHEADER | D_NLS;  // 0x83
constexpr unsigned long long kTrace = D_SCHEDD | D_NOHEADER;

using Association = StepMachineList::AttributedAssociation;

// The step's machines with their statuses, in list order.
template <class F>
void eachMachine(PurgeStep* step, F&& f) {
  UiLink<Association>* cursor = nullptr;
  while (Association* a = step->machineList().list().next(cursor)) f(a->object, a->attribute);
}

int startdPort() { return configuredPort("STARTD_STREAM_PORT", 9611); }

// A machine that is done with the step: removed here, or completed there.
bool settled(const Status* st) { return st->state() == Status::REMOVED || st->state() == Status::COMPLETE; }

}  // namespace

bool PurgeSchedd::isTarget(VdMachine* machine) const {
  if (target_machine_) return machine == target_machine_;
  return vd::nameCompare(machine->name().c_str(), target_.c_str()) == 0;
}

void PurgeSchedd::queueStepPurge(PurgeStep* step) {
  static const char* const kFn = "void PurgeSchedd::queueStepPurge(PurgeStep*)";
  eachMachine(step, [&](VdMachine* m, Status* st) {
    if (isTarget(m)) {
      // The failed queue daemon's own machine runs no step of its own.
      dprintfx(kMessage, 8, 27, "Job step %1$s is declared to be removed from %2$s.\n", step->id().c_str(),
               m->name().c_str());
      step->requeueStep(m, Status::REMOVED);
      return;
    }
    step->requeueStep(m, Status::PENDING);
    st->purgeNotConfirmed(1);
    auto* t = new PurgeJobOutboundTransaction(*this, step->id(), m, listenPort());
    t->get_ref(kFn);
    if (!m->queueTransaction(kStartdService, startdPort(), t, SOCK_TYPE_STREAM, 0)) {
      dprintfx(D_ALWAYS | D_NOHEADER, "%s: the purge of step %s cannot be sent to %s.\n", program_.c_str(),
               step->id().c_str(), m->name().c_str());
      forceRemove(step, m);
    }
    t->rel_ref(kFn);
  });
  removeStep(step);
}

void PurgeSchedd::removeStep(PurgeStep* step) {
  static const char* const kFn = "void PurgeSchedd::removeStep(PurgeStep*)";
  // Once per step: a machine daemon may report one removal twice.
  if (step->state() == purge::kStepRemoved || step->removalBegun()) return;
  bool all = true;
  eachMachine(step, [&](VdMachine*, Status* st) { all = all && st->state() == Status::REMOVED; });
  if (!all) return;
  step->setRemovalBegun();
  step->setCompletionDate(static_cast<int>(time(nullptr)));
  purge::notifyUser(*step, purge::kMailJobCompletion, purge::kStepRemoved);
  // One share for each machine's file order and one for this removal,
  // given back once the step is Removed: the report waits for both.
  step->setPendingFiles(step->machineList().count() + 1);
  eachMachine(step, [&](VdMachine* m, Status*) {
    if (isTarget(m)) {
      fileOrderEnded(step);
      return;
    }
    auto* t = new RmStartdFilesOutboundTransaction(*this, step, m);
    t->get_ref(kFn);
    if (!m->queueTransaction(kStartdService, startdPort(), t, SOCK_TYPE_STREAM, 0)) {
      dprintfx(D_ALWAYS | D_NOHEADER, "%s: the removal of step %s's files cannot be sent to %s.\n", program_.c_str(),
               step->id().c_str(), m->name().c_str());
    }
    t->rel_ref(kFn);  // not queued: it ends here, and counts as ended
  });
  trees_.requeueStep(step, purge::kStepRemoved);
  fileOrderEnded(step);
}

void PurgeSchedd::handleRemovePending(PurgeStep* step, VdMachine* machine) {
  step->requeueStep(machine, Status::REMOVED);
  removeStep(step);
}

void PurgeSchedd::jobStatusCommand(VdMachine* machine, PurgeStep* step) {
  Status* st = step->statusOf(machine);
  if (!st || settled(st) || step->removalBegun()) return;
  if (step->startTime() == 0 && st->startTime() > 0) step->setStartTime(st->startTime());
  st->purgeNotConfirmed(0);
  handleRemovePending(step, machine);
}

void PurgeSchedd::forceRemove(PurgeStep* step, VdMachine* machine) {
  static const char* const kFn = "void PurgeSchedd::forceRemove(PurgeStep*, VdMachine*)";
  step->get_ref(kFn);
  int rc = Thread::start(Thread::default_attrs, forceRemoveThread, step, machine, 1, "forceRemoveThread");
  if (rc < 0 && rc != Thread::kQueued) {
    dprintfx(D_ALWAYS | D_NOHEADER, "forceRemove: Cannot start thread to remove step %s.  rc = %d\n",
             step->id().c_str(), rc);
    step->rel_ref(kFn);
    return;
  }
  dprintfx(kTrace, "forceRemove: Thread TI-%d successfully started to remove step.\n", rc);
}

void PurgeSchedd::forceRemoveThread(void* arg, void* machineArg) {
  auto* step = static_cast<PurgeStep*>(arg);
  auto* machine = static_cast<VdMachine*>(machineArg);
  PurgeSchedd* tool = thePurgeSchedd;
  Step::lockStep(step);
  // Tested here, under the lock: a 63 may have settled the machine since.
  Status* st = step->statusOf(machine);
  if (st && !settled(st) && !step->removalBegun()) {
    if (step->startTime() == 0 && st->startTime() > 0) step->setStartTime(st->startTime());
    tool->handleRemovePending(step, machine);
  }
  Step::unlockStep(step);
  step->rel_ref("static void PurgeSchedd::forceRemoveThread(void*, void*)");
}

void PurgeSchedd::forceAllSteps() {
  static const char* const kFn = "void PurgeSchedd::forceAllSteps()";
  {
    std::lock_guard<std::mutex> g(timeout_lock_);
    if (!orders_queued_) {
      timed_out_ = true;
      return;
    }
  }
  for (PurgeStep* s : trees_.collectSteps(kFn)) {
    // The reference goes to the thread.
    int rc = Thread::start(Thread::default_attrs, forceAllStepsThread, s, 1, "forceAllStepsThread");
    if (rc < 0 && rc != Thread::kQueued) {
      dprintfx(D_ALWAYS | D_NOHEADER, "forceAllSteps: Cannot start thread to remove step %s.  rc = %d\n",
               s->id().c_str(), rc);
      s->rel_ref(kFn);
      continue;
    }
    dprintfx(kTrace, "forceAllSteps: Thread TI-%d successfully started to remove step.\n", rc);
  }
}

void PurgeSchedd::forceAllStepsThread(void* arg) {
  auto* step = static_cast<PurgeStep*>(arg);
  PurgeSchedd* tool = thePurgeSchedd;
  Step::lockStep(step);
  // Steps that had ended before the purge are only counted, never forced.
  if (step->inPurge() && !step->removalBegun() && step->state() != purge::kStepRemoved) {
    eachMachine(step, [&](VdMachine* m, Status* st) {
      if (st->state() != Status::REMOVED) tool->handleRemovePending(step, m);
    });
    tool->removeStep(step);
  }
  Step::unlockStep(step);
  step->rel_ref("static void PurgeSchedd::forceAllStepsThread(void*)");
}

void PurgeSchedd::purgeNotKnown(const string& stepId, VdMachine* machine) {
  static const char* const kFn = "void PurgeSchedd::purgeNotKnown(const string&, VdMachine*)";
  PurgeStep* step = trees_.findStep(stepId, kFn);
  if (!step) return;
  Step::lockStep(step);
  if (Status* st = step->statusOf(machine)) st->purgeNotConfirmed(0);
  Step::unlockStep(step);
  forceRemove(step, machine);
  step->rel_ref(kFn);
}

void PurgeSchedd::purgeGaveUp(const string& stepId, VdMachine* machine, int attempts) {
  static const char* const kFn = "void PurgeSchedd::purgeGaveUp(const string&, VdMachine*, int)";
  dprintfx(kMessage, 8, 26, "Tried to send purge job transaction for step %1$s to Startd on %2$s %3$d times. Giving up.\n",
           stepId.c_str(), machine->name().c_str(), attempts);
  dprintfx(kMessage, 8, 27, "Job step %1$s is declared to be removed from %2$s.\n", stepId.c_str(),
           machine->name().c_str());
  PurgeStep* step = trees_.findStep(stepId, kFn);
  if (!step) return;
  forceRemove(step, machine);
  step->rel_ref(kFn);
}

void PurgeSchedd::fileOrderEnded(PurgeStep* step) {
  if (step->fileOrderEnded()) queueReport(step);
}

void PurgeSchedd::queueReport(PurgeStep* step) {
  static const char* const kFn = "void PurgeSchedd::queueReport(PurgeStep*)";
  auto* t = new JobStatusOutboundTransaction(*this, step->id(), step->inPurge());
  t->get_ref(kFn);
  if (!queueNegotiator(t)) {
    // Nobody to report to: counted, so that the purge does not wait for
    // ever.
    dprintfx(D_ALWAYS | D_NOHEADER, "%s: step %s cannot be reported to the central manager.\n", program_.c_str(),
             step->id().c_str());
    if (step->inPurge()) stepReported();
  }
  t->rel_ref(kFn);
}

void PurgeSchedd::stepReported() {
  if (steps_reported_) steps_reported_->v();
}
