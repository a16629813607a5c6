// The step state machine: a machine's reported status enters through
// jobStatusCommand, the handler of the step's state reacts to it, and the
// transitions that wait for every machine (Starting, Running, Preempted,
// Completed) look at all the step's machine statuses. Every entry point
// runs with the step lock held for write by its caller and a step
// reference; nothing here takes the step lock. count_lock is taken last,
// by the counters only.
#include <errno.h>
#include <string.h>
#include <time.h>

#include "schedd/lm_daemon.h"
#include "schedd/schedd_job.h"
#include "schedd/schedd_step.h"
#include "schedd/step_transactions.h"
#include "vdapi/base/times.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/job.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/sync/lock_trace.h"

namespace {

// A step without a job counts as not interactive. The answer decides how refusals end: an
// interactive step is removed where another step goes back for a new dispatch.
bool interactive(ScheddStep* s) {
  Job* j = s->step()->job();
  return j && j->apiFlag() == 1;
}

// Machine j's status code; -1 when it has no Status.
int statusOf(ScheddStep* s, int j) {
  Status* st = s->machineStatus(j);
  return st ? st->state() : -1;
}

int machineCountOf(ScheddStep* s) { return s->step()->machineList().count(); }

// One machine without a Status (-1) is enough to make this false. An empty machine list gives
// true, so a caller that waits for every machine goes ahead at once when there is none.
bool allAt(ScheddStep* s, int code) {
  int n = machineCountOf(s);
  for (int j = 0; j < n; j++) {
    if (statusOf(s, j) != code) return false;
  }
  return true;
}

const char* nameOf(VdMachine* m) { return m ? m->name().c_str() : ""; }

}  // namespace

// ---- storing a step ----

int LmDaemon::storeStep(Step* step, const char* fn) {
  // The debug flag is read once, so the sizes before and after are either both taken or both left
  // out, even if the flag changes during the update.
  bool sizes = vd::debugEnabled(D_FULLDEBUG);
  int data0 = 0, file0 = 0, data1 = 0, file1 = 0;
  int err = 0;
  int rc = door_.withJobQueue(fn, [&](JobQueue& q) {
    if (sizes) {
      data0 = q.dataSize();
      file0 = q.fileSize();
    }
    int r = q.update(*step);
    // Saved right after the update, because the size calls and leaving the job queue's door may
    // overwrite errno.
    err = errno;
    if (sizes) {
      data1 = q.dataSize();
      file1 = q.fileSize();
    }
    return r;
  });
  if (rc < 0) {
    // Still 0 when the update set no errno or the function under the door did not run; the current
    // errno is then the best there is.
    if (err == 0) err = errno;
    char buf[128];
    dprintfx(D_ALWAYS, "%s: Cannot store step %s, errno = %d (%s)\n", fn, step->id().c_str(), err,
             strerror_r(err, buf, sizeof buf));
    // Logging may have changed errno, so it is set again for a caller that reads it after a
    // negative return.
    errno = err;
  } else if (sizes) {
    // The first number of each pair is the growth, the one in brackets the new total: data going
    // from 1000 to 1200 prints 200(1200).
    dprintfx(D_FULLDEBUG, "%s: Step %s updated in Job Queue -- Data size = %d(%d), File size increased by %d(%d)\n", fn,
             step->id().c_str(), data1 - data0, data1, file1 - file0, file1);
  }
  return rc;
}

// ---- the entry of a machine status ----

void LmDaemon::jobStatusCommand(VdMachine* machine, ScheddStep* s) {
  // Finds the Status that the step's machine list holds for this machine, records it as the
  // reported one, and hands its code to updateJobStatus with the machine's index. The record must
  // come first, since setStepMessages reads the messages from it.
  Step* step = s->step();
  StepMachineList::Link* cursor = nullptr;
  Status* st = nullptr;
  if (machine && step->machineList().find(*machine, cursor) && cursor) st = cursor->element->attribute;
  if (st) {
    st->notApplied(false);
    // Only the first positive start time is taken; later reports leave it alone.
    if (step->startTime() == 0 && st->startTime() > 0) step->setStartTime(st->startTime());
  }
  for (int i = 0; i < s->machineCount(); i++) {
    // Without the test for null, a null machine would match an empty slot of the list.
    if (s->machine(i) == machine && machine) {
      s->reportedStatus(i) = st;
      // A listed machine without a Status is passed on as IDLE, a code on which none of the
      // handlers acts.
      updateJobStatus(s, st ? st->state() : Status::IDLE, i);
      return;
    }
  }
  dprintfx(D_ALWAYS, "JOB_STATUS: Step %s unable to update status for machine %s.\n", s->id().c_str(), nameOf(machine));
}

void LmDaemon::jobStatusCommand(ScheddStep* s, int index) { jobStatusCommand(s->machine(index), s); }

// The step's current state picks the handler, and the handler then looks at the machine's code.
// The purges and forced updates enter here directly, without jobStatusCommand. The result is 1 on
// every path, so it does not tell whether anything changed.
int LmDaemon::updateJobStatus(ScheddStep* s, int status, int i) {
  Step* step = s->step();
  if (vd::debugEnabled(D_SCHEDD)) {
    VdMachine* m = s->machine(i);
    dprintfx(D_SCHEDD, "JOB_STATUS: Step %s has current state (%s) on server (%s). Updating to new state.\n",
             s->id().c_str(), step->stateName(), m ? m->name().c_str() : "unknown");
  }
  switch (step->state()) {
    case STATE_IDLE:
    case STATE_IDLE_15:
      handleIdle(s, status);
      break;
    case STATE_PENDING:
      handlePending(s, status, i);
      break;
    case STATE_STARTING:
      handleStarting(s, status, i);
      break;
    case STATE_RUNNING:
      handleRunning(s, status, i);
      break;
    case STATE_COMPLETE_PENDING:
      handleCompletePending(s, status, i);
      break;
    case STATE_REJECT_PENDING:
      handleRejectPending(s, status, i);
      break;
    case STATE_REMOVE_PENDING:
      handleRemovePending(s, status, i);
      break;
    case STATE_VACATE_PENDING:
      handleVacatePending(s, status, i);
      break;
    case STATE_PREEMPTED:
      handlePreempted(s, status, i);
      break;
    case STATE_PREEMPT_PENDING:
      handlePreemptPending(s, status, i);
      break;
    case STATE_RESUME_PENDING:
      handleResumePending(s, status, i);
      break;
    // A late report for a step in a state without a handler, such as Completed or Removed, changes
    // nothing, but the drain check below still runs.
    default:
      break;
  }
  // The handler may have ended the last work the daemon was waiting for. Several threads can see 2
  // and an idle daemon together; the exchange lets just one of them move it to 1 and wake the
  // timer.
  if (drain_state_.load() == 2) {
    int draining = 2;
    if (scheddIsIdle() && drain_state_.compare_exchange_strong(draining, 1)) context_timer_.wakeup();
  }
  return 1;
}

// ---- the five common reactions ----

namespace {

// kDrop differs from kRemove in one point: it does not copy the machine's messages to an
// interactive step.
enum Reaction { kNone, kComplete, kReject, kRemove, kVacate, kDrop };

// The reaction of the columns 11 to 16 that most rows share.
Reaction commonReaction(int status) {
  // VACATED and VACATING react alike. The codes of a machine still at work, PENDING to RUNNING and
  // PREEMPTED, give kNone, so a handler that cares about them must catch them before it asks here.
  switch (status) {
    case Status::COMPLETE:
      return kComplete;
    case Status::REJECTED:
      return kReject;
    case Status::REMOVED:
      return kRemove;
    case Status::VACATED:
    case Status::VACATING:
      return kVacate;
    case Status::SYSTEM_REMOVED:
      return kDrop;
    default:
      return kNone;
  }
}

}  // namespace

// Runs reaction `r` for machine i; false for kNone.
static bool react(LmDaemon* d, ScheddStep* s, Reaction r, int i) {
  // Two functions share a name: s->requeueStep changes the status of machine i, d->requeueStep the
  // state of the whole step. The machine goes first, because what follows may look at all machine
  // statuses, as handleCompletion does.
  switch (r) {
    case kComplete:
      s->requeueStep(i, Status::COMPLETE);
      d->handleCompletion(s);
      return true;
    case kReject:
      if (interactive(s)) {
        // An interactive step gets no second dispatch, so the machine's messages are kept in the
        // step before it is removed.
        d->setStepMessages(s, i);
        s->requeueStep(i, Status::REMOVED);
        d->removeStep(s);
      } else {
        s->requeueStep(i, Status::IDLE);
        // Only this path moves the step into Reject Pending. handleRejectPending, where the step
        // is already there, calls rejectStep alone.
        d->requeueStep(s, STATE_REJECT_PENDING);
        d->rejectStep(s, i);
      }
      return true;
    case kRemove:
      if (interactive(s)) d->setStepMessages(s, i);
      s->requeueStep(i, Status::REMOVED);
      d->removeStep(s);
      return true;
    case kVacate:
      if (interactive(s)) {
        d->setStepMessages(s, i);
        s->requeueStep(i, Status::REMOVED);
        d->removeStep(s);
      } else {
        s->requeueStep(i, Status::IDLE);
        d->vacateStep(s);
      }
      return true;
    case kDrop:
      s->requeueStep(i, Status::REMOVED);
      d->removeStep(s);
      return true;
    case kNone:
      break;
  }
  return false;
}

// ---- the handlers ----

void LmDaemon::handleIdle(ScheddStep* s, int status) {
  // An idle step has no machine to update, hence no index. A rejection or vacate ends only an
  // interactive step; any other simply stays idle and can be dispatched again.
  switch (status) {
    case Status::REJECTED:
      if (interactive(s)) removeStep(s);
      break;
    case Status::REMOVED:
      removeStep(s);
      break;
    case Status::VACATING:
      if (interactive(s)) removeStep(s);
      break;
    default:
      break;
  }
}

// READY is recorded first and then tested against the other machines: with three machines the
// first two reports change only their own status, and the third moves the step on. An interactive
// step goes straight to Running, any other through tryToEnqueue.
void LmDaemon::handlePending(ScheddStep* s, int status, int i) {
  switch (status) {
    case Status::READY:
      s->requeueStep(i, Status::READY);
      if (interactive(s)) {
        markStepRunning(s);
      } else {
        tryToEnqueue(s);
      }
      return;
    case Status::STARTING:
    case Status::RUNNING:
      switchToStarting(s, status, i);
      return;
    default:
      react(this, s, commonReaction(status), i);
  }
}

// STARTING is stored as RUNNING, because markStepRunning looks for RUNNING on machine 0. A report
// from another machine is recorded but does not move a step that is not interactive.
void LmDaemon::handleStarting(ScheddStep* s, int status, int i) {
  if (status == Status::STARTING || status == Status::RUNNING) {
    s->requeueStep(i, Status::RUNNING);
    markStepRunning(s);
    return;
  }
  react(this, s, commonReaction(status), i);
}

void LmDaemon::handleRunning(ScheddStep* s, int status, int i) {
  // Added here because the reaction to this code, kDrop, copies no messages of its own.
  if (status == Status::SYSTEM_REMOVED) s->step()->message() += "Vandrel";
  react(this, s, commonReaction(status), i);
}

// A machine still at work makes handleCompletion look at all machines again; its reported code is
// not stored here. The complete orders do not go out twice, since they are skipped in this state.
void LmDaemon::handleCompletePending(ScheddStep* s, int status, int i) {
  switch (status) {
    case Status::PENDING:
    case Status::READY:
    case Status::STARTING:
    case Status::RUNNING:
    case Status::PREEMPTED:
      handleCompletion(s);
      return;
    default:
      react(this, s, commonReaction(status), i);
  }
}

void LmDaemon::handleRejectPending(ScheddStep* s, int status, int i) {
  switch (status) {
    case Status::PENDING:
    case Status::READY:
    case Status::STARTING:
    case Status::RUNNING:
    case Status::PREEMPTED:
      rejectStep(s, i);
      return;
    case Status::COMPLETE:
      // Rejection is already under way, so a machine that completed is only given back as IDLE and
      // the step does not complete.
      s->requeueStep(i, Status::IDLE);
      rejectStep(s, i);
      return;
    case Status::REJECTED:
    case Status::VACATED:
    case Status::VACATING:
      if (interactive(s)) {
        setStepMessages(s, i);
        s->requeueStep(i, Status::REMOVED);
        removeStep(s);
      } else {
        // Already Reject Pending: the reject count does not grow again.
        s->requeueStep(i, Status::IDLE);
        rejectStep(s, i);
      }
      return;
    case Status::REMOVED:
    case Status::SYSTEM_REMOVED:
      react(this, s, kDrop, i);
      return;
    default:
      return;
  }
}

// Once removal has begun, every way a machine can end counts as REMOVED, even COMPLETE or VACATED,
// so the step cannot return to idle. A machine still at work makes removeStep run again.
void LmDaemon::handleRemovePending(ScheddStep* s, int status, int i) {
  switch (status) {
    case Status::PENDING:
    case Status::READY:
    case Status::STARTING:
    case Status::RUNNING:
    case Status::PREEMPTED:
      removeStep(s);
      return;
    case Status::COMPLETE:
    case Status::REJECTED:
    case Status::REMOVED:
    case Status::VACATED:
    case Status::VACATING:
    case Status::SYSTEM_REMOVED:
      react(this, s, kDrop, i);
      return;
    default:
      return;
  }
}

// COMPLETE and REJECTED count as vacated here: the machine goes to IDLE and the step can be
// dispatched again, unless it is interactive. A removal still wins over the vacate.
void LmDaemon::handleVacatePending(ScheddStep* s, int status, int i) {
  switch (status) {
    case Status::PENDING:
    case Status::READY:
    case Status::STARTING:
    case Status::RUNNING:
    case Status::PREEMPTED:
      vacateStep(s);
      return;
    case Status::COMPLETE:
    case Status::REJECTED:
    case Status::VACATED:
    case Status::VACATING:
      react(this, s, kVacate, i);
      return;
    case Status::REMOVED:
    case Status::SYSTEM_REMOVED:
      react(this, s, kDrop, i);
      return;
    default:
      return;
  }
}

// Any sign of life moves the step to Resume Pending, but resumeStep runs at once only when the
// machine is already starting or running. After PENDING or READY it waits for the next report,
// which handleResumePending takes.
void LmDaemon::handlePreempted(ScheddStep* s, int status, int i) {
  switch (status) {
    case Status::PENDING:
    case Status::READY:
      s->requeueStep(i, status);
      requeueStep(s, STATE_RESUME_PENDING);
      return;
    case Status::STARTING:
    case Status::RUNNING:
      s->requeueStep(i, Status::RUNNING);
      requeueStep(s, STATE_RESUME_PENDING);
      resumeStep(s);
      return;
    default:
      react(this, s, commonReaction(status), i);
  }
}

// READY can lead to the exec order, but tryToEnqueue leaves the step in Preempt Pending. PREEMPTED
// is recorded and takes effect once the last machine has reported it.
void LmDaemon::handlePreemptPending(ScheddStep* s, int status, int i) {
  switch (status) {
    case Status::READY:
      if (!interactive(s)) {
        s->requeueStep(i, Status::READY);
        tryToEnqueue(s);
      }
      return;
    case Status::PREEMPTED:
      s->requeueStep(i, Status::PREEMPTED);
      switchToPreempted(s);
      return;
    default:
      react(this, s, commonReaction(status), i);
  }
}

// The status is stored before resumeStep is called, and as in handleStarting STARTING becomes
// RUNNING.
void LmDaemon::handleResumePending(ScheddStep* s, int status, int i) {
  switch (status) {
    case Status::PENDING:
    case Status::READY:
      s->requeueStep(i, status);
      resumeStep(s);
      return;
    case Status::STARTING:
    case Status::RUNNING:
      s->requeueStep(i, Status::RUNNING);
      resumeStep(s);
      return;
    default:
      react(this, s, commonReaction(status), i);
  }
}

// ---- transitions that wait for every machine ----

void LmDaemon::switchToStarting(ScheddStep* s, int status, int i) {
  (void)status;
  // A machine that already starts implies the others are past PENDING, so they are raised to
  // READY. In a step that is not interactive, with PENDING, READY, PENDING, a report from machine
  // 0 gives RUNNING, READY, READY and the step goes to Running. The same report from machine 1
  // leaves it Pending until machine 0 reports.
  int n = machineCountOf(s);
  for (int j = 0; j < n; j++) {
    if (statusOf(s, j) == Status::PENDING) s->requeueStep(j, Status::READY);
  }
  s->requeueStep(i, Status::RUNNING);
  markStepRunning(s);
}

void LmDaemon::tryToEnqueue(ScheddStep* s) {
  static const char* const kFn = "void LmDaemon::tryToEnqueue(ScheddStep*)";
  if (!allAt(s, Status::READY)) return;
  Step* step = s->step();
  // A step being preempted keeps its state; any other goes to Starting.
  if (step->state() != STATE_PREEMPT_PENDING) requeueStep(s, STATE_STARTING);
  int mode = step->mode();
  // Only these two modes need an exec order, and it goes to machine 0 alone.
  if (mode == MODE_PARALLEL || mode == MODE_PVM) {
    VdMachine* m0 = s->machine(0);
    if (!m0) {
      dprintfx(D_ALWAYS, "START_EXEC: Step %s cannot queue InitiateExecOutbound to %s.\n", s->id().c_str(), "");
      return;
    }
    InitiateExecOutboundTransaction* t = new InitiateExecOutboundTransaction(s, this);
    // The reference held here keeps the transaction alive while it is handed to the queue, which
    // may finish with it at any time. After rel_ref it must not be touched.
    t->get_ref(kFn);
    queueStepOrder(t, m0);
    t->rel_ref(kFn);
    dprintfx(D_ALWAYS, "START_EXEC: Step %s InitiateExecOutbound sent to Startd on %s.\n", s->id().c_str(),
             m0->name().c_str());
  }
  storeStep(step, kFn);
}

void LmDaemon::markStepRunning(ScheddStep* s) {
  static const char* const kFn = "void LmDaemon::markStepRunning(ScheddStep*)";
  Step* step = s->step();
  // Keeps repeated reports from counting the dispatch twice and sending the mail again.
  if (step->state() == STATE_RUNNING) return;
  // An interactive step needs all its machines READY; for the others machine 0 in RUNNING is
  // enough, whatever the rest report.
  bool ready = interactive(s) ? allAt(s, Status::READY) : statusOf(s, 0) == Status::RUNNING;
  if (!ready) return;
  // Counted when the step runs, not when it is dispatched, so a start refused earlier does not use
  // up the single run of a step that cannot restart. markStepPending reads this count.
  step->setDispatchCount(step->dispatchCount() + 1);
  requeueStep(s, STATE_RUNNING);
  if (interactive(s)) tellAPI(s);
  tellCM(s, STATE_RUNNING);
  notifyUser(s, MAIL_STARTED, STATE_RUNNING);
  storeStep(step, kFn);
}

void LmDaemon::switchToPreempted(ScheddStep* s) {
  static const char* const kFn = "void LmDaemon::switchToPreempted(ScheddStep*)";
  // With two machines, the first PREEMPTED report ends here and the second moves the step.
  if (!allAt(s, Status::PREEMPTED)) return;
  requeueStep(s, STATE_PREEMPTED);
  tellCM(s, STATE_PREEMPTED);
  storeStep(s->step(), kFn);
}

// Machine 0 leads: its exit status becomes the completion code, and in a parallel step its end
// makes the daemon order the others to complete. The step ends only when no machine is left at
// work.
void LmDaemon::handleCompletion(ScheddStep* s) {
  static const char* const kFn = "void LmDaemon::handleCompletion(ScheddStep*)";
  Step* step = s->step();
  int n = machineCountOf(s);
  Status* first = s->machineStatus(0);
  bool firstComplete = first && first->state() == Status::COMPLETE;
  if (firstComplete) step->setCompletionCode(first->exitStatus());
  if (step->mode() == MODE_PARALLEL && firstComplete && step->state() != STATE_COMPLETE_PENDING) {
    dprintfx(D_ALWAYS, "handleCompletion: Send CompleteJobCmd for step %s to %d machines.\n", s->id().c_str(), n - 1);
    for (int j = 1; j < n; j++) {
      VdMachine* listed = s->machine(j);
      // The machine is looked up again by name, so the order goes to the object now registered
      // under it; a name no longer known is logged and skipped.
      VdMachine* m = listed ? dynamic_cast<VdMachine*>(Machine::get_machine(listed->name().c_str())) : nullptr;
      if (!m) {
        dprintfx(D_ALWAYS, "handleCompletion: Unable to queue CompleteJobCmd to %s.\n", nameOf(listed));
        continue;
      }
      CompleteJobOutboundTransaction* t = new CompleteJobOutboundTransaction(s, this, j);
      t->get_ref(kFn);
      queueStepOrder(t, m);
      t->rel_ref(kFn);
      dprintfx(D_SCHEDD, "handleCompletion: Sending CompleteJobCmd to %s.\n", m->name().c_str());
    }
    // Set even when there was no other machine to tell. It is also what keeps a later report from
    // sending the orders again.
    requeueStep(s, STATE_COMPLETE_PENDING);
  }
  for (int j = 0; j < n; j++) {
    int code = statusOf(s, j);
    // A machine that was given back or removed has nothing more to report and counts as done.
    // COMPLETE, IDLE, REMOVED thus ends the step, while COMPLETE, RUNNING, IDLE still waits for
    // the second machine.
    if (code == Status::IDLE || code == Status::REMOVED) s->requeueStep(j, Status::COMPLETE);
  }
  if (allAt(s, Status::COMPLETE)) completeStep(s, STATE_COMPLETED);
}

void LmDaemon::setStepMessages(ScheddStep* s, int i) {
  // Reads the reported Status, not the machine's current one, so jobStatusCommand or a forced
  // update must have set it. A negative index means there is none.
  Status* st = i >= 0 ? s->reportedStatus(i) : nullptr;
  if (!st || st->messages().size() == 0) {
    dprintfx(D_SCHEDD, "setStepMessages: No messages found within the status object.\n");
    return;
  }
  for (int k = 0; k < st->messages().size(); k++) s->step()->message() += st->messages()[k];
}

// ---- the start of a dispatch ----

int LmDaemon::markStepPending(ScheddStep* s, int machines) {
  static const char* const kFn = "int LmDaemon::markStepPending(ScheddStep*, int)";
  Step* step = s->step();
  int state = step->state();
  // Only an idle step or one with a submission error may start. For any other the machines are
  // asked what they know, and -1 tells the caller not to dispatch.
  if (state != STATE_IDLE && state != STATE_IDLE_15 && state != STATE_SUBMISSION_ERR) {
    dprintfx(D_ALWAYS, "JOB_START: Step %s not marked idle.\n", s->id().c_str());
    verifyJobStatus(s);
    return -1;
  }
  JobStep* js = dynamic_cast<JobStep*>(step);
  bool restart = js && (js->stepVars().flags() & VARS_RESTART) != 0;
  // A step that has run once may run again only with the restart flag, and in NQS mode not even
  // then. A step that is no JobStep counts as not restartable.
  if (step->dispatchCount() >= 1 && (step->mode() == MODE_NQS || !restart)) {
    completeNonRestartableJob(s, 0);
    return -1;
  }
  // Success without queueing on any machine; the step's state stays as it was.
  if (step->flags() & NO_ALLOCATE) return 1;
  for (int j = 0; j < machines; j++) {
    if (s->enqueueStep(j, Status::PENDING) != Status::PENDING) {
      dprintfx(D_ALWAYS, "JOB_START: Step %s unknown hostname \"%s\". Rejecting job.\n", s->id().c_str(),
               nameOf(s->machine(j)));
      // Back to 0 and off each machine's queue, so nothing keeps the step.
      for (int k = 0; k < j; k++) s->requeueStep(k, Status::IDLE);
      // If machine 2 refuses, machines 0 and 1 have just been undone. The step itself needs no
      // undoing, because its state changes only after all machines have accepted.
      tellCM(s, STATE_REJECTED);
      return -1;
    }
    if (VdMachine* m = s->machine(j)) s->initDispatchUsage(m);
  }
  requeueStep(s, STATE_PENDING);
  storeStep(step, kFn);
  return 1;
}

// ---- the end of a step ----

void LmDaemon::completeStep(ScheddStep* s, int finalState) {
  static const char* const kFn = "void LmDaemon::completeStep(ScheddStep*, Step::state_code)";
  Step* step = s->step();
  // The date and the usage total are set before the step is stored, so that the stored record
  // contains them.
  step->setCompletionDate(static_cast<int>(time(nullptr)));
  step->recalcUsageTotal();
  if (step->ckptRequesterPort() >= 0) tellCkptAPI(s);
  storeCompleteStepStatus(step, finalState);
  // An end already told (a step completed as not restartable) is not told
  // again.
  bool tell = !s->endTold();
  // A step marked not to run still gets its mail, but the negotiator is not told.
  bool report = tell && !(s->flags() & SSTEP_NOT_TO_RUN);
  switch (finalState) {
    case STATE_REMOVED:
      if (tell) notifyUser(s, MAIL_ENDED, STATE_REMOVED);
      if (report) tellCM(s, STATE_REMOVED);
      break;
    case STATE_COMPLETED:
      if (tell) notifyUser(s, MAIL_ENDED, STATE_COMPLETED);
      if (report) {
        dprintfx(D_SCHEDD, "%s: Telling CM that step %s is complete.\n", kFn, s->id().c_str());
        tellCM(s, STATE_COMPLETED, step->completionCode());
      }
      break;
    case STATE_NOT_RUN:
      if (tell) notifyUser(s, MAIL_CANNOT_RUN, STATE_NOT_RUN);
      break;
    default:
      break;
  }
  if (tell) s->setEndTold();
  // The state in memory changes only here; the store above wrote the final state and put the old
  // one back.
  requeueStep(s, finalState);
  StepMachineList::Link* cursor = nullptr;
  for (VdMachine* m = step->getFirstMachine(cursor); m; m = step->getNextMachine(cursor)) {
    // The order to remove files goes to each machine of the step, whether or not the end had been
    // told before.
    RmStartdFilesOutboundTransaction* t = new RmStartdFilesOutboundTransaction(s);
    t->get_ref(kFn);
    queueStepOrder(t, m);
    t->rel_ref(kFn);
  }
  if (interactive(s) && !(step->flags() & NO_ALLOCATE)) tellAPI(s);
  recordCkptFileName(step);
}

void LmDaemon::storeCompleteStepStatus(Step* step, int finalState) {
  static const char* const kFn = "void LmDaemon::storeCompleteStepStatus(Step*, Step::state_code)";
  int saved = step->state();
  dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", step->id().c_str(),
           Step::stateName(step->prevState()), Step::stateName(saved), Step::stateName(finalState));
  // The final state is set just for the write and restored below, so that requeueStep later still
  // sees the state the step is leaving. The caller's write lock hides this from other holders of
  // the step lock.
  step->setState(finalState);
  int rc = door_.withJobQueue(kFn, [&](JobQueue& q) { return q.update(*step); });
  if (rc < 0) {
    // Read at once, before the log call can change it. A failed store is only logged, and
    // completeStep carries on.
    int err = errno;
    char buf[128];
    dprintfx(D_ALWAYS, "storeCompleteStepStatus: Cannot store updated step %s, errno = %d (%s)\n", step->id().c_str(),
             err, strerror_r(err, buf, sizeof buf));
  }
  dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", step->id().c_str(),
           Step::stateName(step->prevState()), Step::stateName(step->state()), Step::stateName(saved));
  step->setState(saved);
}
