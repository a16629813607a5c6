// The step queue's state changes: every change of a step's state passes
// through requeueStep, which takes the step out of the counters under its
// old state and puts it back under the new one, so the counters always
// equal the number of steps in each state. The caller holds the step lock
// and a reference; nothing here takes the step lock.
#include "schedd/lm_daemon.h"
#include "schedd/schedd_job.h"
#include "schedd/schedd_step.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/job.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"

void LmDaemon::requeueStep(ScheddStep* s, int newState) {
  Step* st = s->step();
  dequeueStep(s);
  dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", s->id().c_str(), Step::stateName(st->prevState()),
           Step::stateName(st->state()), Step::stateName(newState));
  st->setState(newState);
  enqueueStep(s);
}

void LmDaemon::requeueStepFlags(ScheddStep* s, int flags) {
  dequeueStep(s);
  s->step()->setFlags(static_cast<unsigned>(flags));
  enqueueStep(s);
}

void LmDaemon::enqueueStep(ScheddStep* s) {
  Step* st = s->step();
  setStepCounts(st);
  switch (st->state()) {
    case STATE_IDLE:
    case STATE_IDLE_15: {
      st->setStartTime(0);
      // A hold and its release, a rejection or a vacate requeue the step;
      // its binding stays until JobBind changes it, or a synchronisation
      // would take it from the central manager's copy.
      st->clearDispatchKeepingReservation();
      s->clearReportedStatuses();
      int n = s->activeTransactionCount();
      if (n > 0) {
        dprintfx(D_SCHEDD, "enqueueStep: Step %s being moved to IDLE state, purging %d transactions.\n",
                 s->id().c_str(), n);
        s->setFlag(SSTEP_PURGING);
        s->purgeTransActions();
        s->clearFlag(SSTEP_PURGING);
      }
      break;
    }
    case STATE_REJECT_PENDING:
      s->addReject();
      break;
    case STATE_COMPLETED:
    case STATE_REMOVED:
    case STATE_NOT_RUN: {
      // A step read back from the queue file is counted once recovery has
      // requeued it, an interactive one once its job is completing; each
      // end is counted once, and the mark is set only with the count.
      if (s->flags() & SSTEP_FROM_QUEUE_FILE) break;
      if (s->endCounted()) break;
      ScheddJob* job = s->jobRecord();
      if (!job) break;
      Job* j = st->job();
      if (j && j->apiFlag() == 1 && job->completing() == 0) break;
      s->setEndCounted();
      if (job->addEndedStep() == job->stepCount()) startStepsTerminatedThread(job);
      break;
    }
    default:
      break;
  }
}

void LmDaemon::syncNewStep(ScheddStep* s) {
  int state = s->step()->state();
  if (state != STATE_REJECT_PENDING && state != STATE_REMOVE_PENDING && state != STATE_VACATE_PENDING) return;
  for (int i = 0; i < s->machineCount(); i++) {
    Status* st = s->machineStatus(i);
    if (st && (st->state() == Status::COMPLETE_PENDING || st->state() == Status::REJECT_PENDING)) {
      s->requeueStep(i, Status::RUNNING);
    }
  }
}
