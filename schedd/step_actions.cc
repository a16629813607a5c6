// Step actions: the episodes that take a step off its machines (reject,
// vacate, remove), the resume of a preempted step, hold requests to the
// negotiator, and the end of a step that may not go back to Idle. Each
// sends orders to the machines that still hold the step and finishes only
// once every machine is free; the state machine calls it again at each
// later report. The caller holds the step lock for write.
#include <pwd.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "schedd/lm_daemon.h"
#include "schedd/report_transactions.h"
#include "schedd/schedd_job.h"
#include "schedd/schedd_step.h"
#include "schedd/step_transactions.h"
#include "vdapi/auth/cmd_verifier.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/job.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/vd_machine.h"

namespace {

// Machine statuses at which the step is still on the machine.
bool active(int code) {
  switch (code) {
    case Status::PENDING:
    case Status::READY:
    case Status::STARTING:
    case Status::RUNNING:
    case Status::PREEMPTED:
    case Status::CHECKPOINTING:
    case Status::PREEMPT_PENDING:
      return true;
    default:
      return false;
  }
}

int statusOf(ScheddStep* s, int j) {
  Status* st = s->machineStatus(j);
  return st ? st->state() : -1;
}

bool interactive(ScheddStep* s) {
  Job* j = s->step()->job();
  return j && j->apiFlag() == 1;
}

std::vector<VdMachine*> machinesOf(Step* step) {
  std::vector<VdMachine*> out;
  StepMachineList::Link* cursor = nullptr;
  for (VdMachine* m = step->getFirstMachine(cursor); m; m = step->getNextMachine(cursor)) out.push_back(m);
  return out;
}

// The reject settings, read from the configuration in use, so that a
// reconfiguration applies them.
struct RejectSettings {
  int maximum = -1;  // negative: no limit
  int action = 1;    // 0 cancel, otherwise hold
  int holdKind = 0;  // 0 user hold, otherwise system hold
};

RejectSettings rejectSettings() {
  RejectSettings r;
  string max = param("MAX_JOB_REJECT");
  if (max.length() > 0) {
    char* end = nullptr;
    long v = strtol(max.c_str(), &end, 10);
    if (end != max.c_str()) r.maximum = static_cast<int>(v);
  }
  if (param_has_value_ic("ACTION_ON_MAX_REJECT", "CANCEL")) {
    r.action = 0;
  } else if (param_has_value_ic("ACTION_ON_MAX_REJECT", "SYSTEM_HOLD")) {
    r.holdKind = 1;
  }
  return r;
}

}  // namespace

// Takes finished machines (11, 14) to 0 and sends vacate orders to the
// active ones; true when every machine is finished. The lines name the
// episode (reject or vacate).
static bool vacateMachines(LmDaemon* d, ScheddStep* s, bool reject) {
  static const char* const kFn = "void LmDaemon::vacateMachines(ScheddStep*)";
  bool finished = true;
  int n = s->step()->machineList().count();
  for (int j = 0; j < n; j++) {
    int code = statusOf(s, j);
    if (code == Status::COMPLETE || code == Status::VACATED) {
      s->requeueStep(j, Status::IDLE);
      code = Status::IDLE;
    }
    if (code == Status::IDLE) continue;
    finished = false;
    if (!active(code)) continue;
    VdMachine* m = s->machine(j);
    if (!m) {
      if (reject) {
        dprintfx(D_ALWAYS, "REJECT_STEP: Step %s unable to queue vacate order to %s.\n", s->id().c_str(), "");
      } else {
        dprintfx(D_ALWAYS, "VACATE_STEP: Step %s unable to queue vacate order to %s.\n", s->id().c_str(), "");
      }
      continue;
    }
    if (reject) {
      dprintfx(D_SCHEDD, "REJECT_STEP: Step %s queueing vacate order to %s.\n", s->id().c_str(), m->name().c_str());
    } else {
      dprintfx(D_SCHEDD, "VACATE_STEP: Step %s Queueing vacate order to %s.\n", s->id().c_str(), m->name().c_str());
    }
    s->requeueStep(j, Status::VACATE_SENT);
    StartdVacateOutboundTransaction* t = new StartdVacateOutboundTransaction(s, d, j);
    t->get_ref(kFn);
    d->queueStepOrder(t, m);
    t->rel_ref(kFn);
  }
  return finished;
}

static void removeFiles(LmDaemon* d, ScheddStep* s, const std::vector<VdMachine*>& machines, const char* fn) {
  for (VdMachine* m : machines) {
    RmStartdFilesOutboundTransaction* t = new RmStartdFilesOutboundTransaction(s);
    t->get_ref(fn);
    d->queueStepOrder(t, m);
    t->rel_ref(fn);
  }
}

void LmDaemon::rejectStep(ScheddStep* s, int i) {
  static const char* const kFn = "void LmDaemon::rejectStep(ScheddStep*, int)";
  Step* step = s->step();
  if (i >= 0) {
    Status* st = s->reportedStatus(i);
    if (st && st->messages().size() > 0) {
      dprintfx(D_ALWAYS, "REJECT_STEP: Step %s reject_count=%d rejected for this reason:\n", s->id().c_str(),
               s->rejectCount());
      for (int k = 0; k < st->messages().size(); k++) {
        dprintfx(D_ALWAYS | D_NOHEADER, "\t%s", st->messages()[k].c_str());
      }
      dprintfx(D_ALWAYS | D_NOHEADER, "\n");
    }
  }
  if (s->rejectIndex() < 0) s->setRejectIndex(i);
  if (!vacateMachines(this, s, true)) {
    return;
  }
  RejectSettings r = rejectSettings();
  if (r.maximum >= 0 && s->rejectCount() >= r.maximum) {
    if (r.action == 0) {
      dprintfx(D_ALWAYS, "REJECT_STEP: Step %s canceled because it has been rejected %d times.\n", s->id().c_str(),
               s->rejectCount());
      completeNonRestartableJob(s, 3);
      return;
    }
    holdStep(s, r.holdKind != 0 ? HOLD_TYPE_SYSTEM : HOLD_TYPE_USER);
    dprintfx(D_ALWAYS, "REJECT_STEP: Step %s put on hold because it has been rejected %d times.\n", s->id().c_str(),
             s->rejectCount());
    notifyUser(s, 3, STATE_REJECTED);
    s->setRejectCount(0);
  }
  std::vector<VdMachine*> machines = machinesOf(step);
  // A reject index outside the machines (a stale or missing machine)
  // reports an empty name.
  VdMachine* rejecting = s->machine(s->rejectIndex());
  if (!rejecting) dprintfx(D_ALWAYS, "REJECT_STEP: Step %s has no rejecting machine at index %d.\n", s->id().c_str(),
                           s->rejectIndex());
  string name = rejecting ? rejecting->name() : string("");
  requeueStep(s, STATE_IDLE);
  tellCM(s, STATE_REJECTED, name);
  if (step->ckptRequesterPort() >= 0) tellCkptAPI(s);
  storeStep(step, kFn);
  removeFiles(this, s, machines, kFn);
}

void LmDaemon::vacateStep(ScheddStep* s) {
  static const char* const kFn = "void LmDaemon::vacateStep(ScheddStep*)";
  Step* step = s->step();
  requeueStep(s, STATE_VACATE_PENDING);
  if (!vacateMachines(this, s, false)) {
    return;
  }
  JobStep* js = dynamic_cast<JobStep*>(step);
  if (!js || !(js->stepVars().flags() & VARS_RESTART)) {
    completeNonRestartableJob(s, 0);
    return;
  }
  std::vector<VdMachine*> machines = machinesOf(step);
  step->restoreStepToIdle();
  if (step->flags() & USER_HOLD) holdStep(s, HOLD_TYPE_USER);
  notifyUser(s, MAIL_ENDED, STATE_VACATED);
  requeueStep(s, STATE_IDLE);
  tellCM(s, STATE_VACATED);
  if (step->ckptRequesterPort() >= 0) tellCkptAPI(s);
  storeStep(step, kFn);
  removeFiles(this, s, machines, kFn);
}

void LmDaemon::removeStep(ScheddStep* s) {
  static const char* const kFn = "void LmDaemon::removeStep(ScheddStep*)";
  Step* step = s->step();
  switch (step->state()) {
    case STATE_REMOVED:
      return;
    case STATE_NOT_RUN:
      requeueStep(s, STATE_REMOVED);
      return;
    case STATE_REJECT_PENDING:
    case STATE_VACATE_PENDING:
      requeueStep(s, STATE_REMOVE_PENDING);
      break;
    case STATE_REMOVE_PENDING:
      break;
    default: {
      requeueStep(s, STATE_REMOVE_PENDING);
      if (s->flags() & SSTEP_PURGING) return;
      int n = s->activeTransactionCount();
      if (n == 0) {
        dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s no transactions to be purged.\n", s->id().c_str());
      } else {
        dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s purging %d transactions before terminating.\n", s->id().c_str(), n);
        s->setFlag(SSTEP_PURGING);
        s->purgeTransActions();
        s->clearFlag(SSTEP_PURGING);
      }
      // A purged order may have fed a status back that finished the
      // removal on this thread already.
      if (step->state() != STATE_REMOVE_PENDING) return;
      break;
    }
  }
  bool finished = true;
  bool noAllocate = (step->flags() & NO_ALLOCATE) != 0;
  int n = step->machineList().count();
  for (int j = 0; j < n; j++) {
    int code = statusOf(s, j);
    if (code == Status::IDLE || code == Status::VACATED) {
      s->requeueStep(j, Status::REMOVED);
      code = Status::REMOVED;
    }
    if (code == Status::REMOVED || code == Status::COMPLETE || noAllocate) continue;
    finished = false;
    if (!active(code)) continue;
    VdMachine* m = s->machine(j);
    if (!m) {
      dprintfx(D_ALWAYS, "REMOVE_STEP: Step %s unable to queue remove order to %s.\n", s->id().c_str(), "");
      continue;
    }
    dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s queueing remove order to %s.\n", s->id().c_str(), m->name().c_str());
    s->requeueStep(j, Status::REMOVE_SENT);
    StartdRemoveOutboundTransaction* t = new StartdRemoveOutboundTransaction(s, *this, j);
    t->get_ref(kFn);
    queueStepOrder(t, m);
    t->rel_ref(kFn);
  }
  if (finished) {
    completeStep(s, STATE_REMOVED);
  } else {
    // An accepted remove must outlive a crash: recovered as Running, the
    // step could be sent back to Idle and started again.
    storeStep(step, kFn);
  }
}

void LmDaemon::resumeStep(ScheddStep* s) {
  static const char* const kFn = "void LmDaemon::resumeStep(ScheddStep*)";
  Step* step = s->step();
  bool allPending = true, allRunning = true;
  int n = step->machineList().count();
  for (int j = 0; j < n && (allPending || allRunning); j++) {
    int code = statusOf(s, j);
    if (code != Status::PENDING && code != Status::READY) allPending = false;
    if (code != Status::READY && code != Status::RUNNING) allRunning = false;
  }
  if (allPending) {
    requeueStep(s, STATE_PENDING);
    tellCM(s, STATE_PENDING);
    if (interactive(s)) {
      markStepRunning(s);
    } else {
      tryToEnqueue(s);
    }
    storeStep(step, kFn);
  } else if (allRunning) {
    requeueStep(s, STATE_RUNNING);
    tellCM(s, STATE_RUNNING, STATE_RESUME_PENDING);
    storeStep(step, kFn);
  }
}

void LmDaemon::holdStep(ScheddStep* s, int type) {
  VdHoldParms* p = new VdHoldParms();
  p->stepList().insert(s->id());
  sendHoldCmd(p, type);
}

void LmDaemon::holdJob(const string& jobId, int type) {
  VdHoldParms* p = new VdHoldParms();
  p->jobList().insert(jobId);
  sendHoldCmd(p, type);
}

void LmDaemon::sendHoldCmd(VdHoldParms* p, int type) {
  static const char* const kFn = "void LmDaemon::sendHoldCmd(VdHoldParms*, VdHoldType)";
  p->setHoldType(type);
  // The verifier proves the user the daemon runs as, and a receiver
  // refuses a record naming anyone else: the administrative user when the
  // daemon runs as that user, otherwise its own effective user (root).
  if (vd::signAsThisProcess(*p, 58) != 0) {
    dprintfx(D_ALWAYS, "%s: the hold request could not be signed; the negotiator will refuse it.\n", kFn);
  }
  ScheddHoldOutboundTransaction* t = new ScheddHoldOutboundTransaction(p);
  t->get_ref(kFn);
  sendToNegotiator(t);
  t->rel_ref(kFn);
}

void LmDaemon::completeNonRestartableJob(ScheddStep* s, int mail) {
  dprintfx(D_ALWAYS, "COMPLETE_NONRESTARTABLE_JOB: Step %s Completing.\n", s->id().c_str());
  s->step()->setCompletionDate(static_cast<int>(time(nullptr)));
  notifyUser(s, mail, STATE_REMOVED);
  tellCM(s, STATE_REMOVED);
  // The end is told here; the removal's completeStep tells it no more.
  s->setEndTold();
  doJobRemoveCommand(s);
}
