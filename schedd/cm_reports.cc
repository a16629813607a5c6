// The step reports to the central manager: each form of tellCM makes the
// report its state asks for, with the step id and the dispatch time as
// they stand now (a report made after a return to Idle carries 0), and
// doTellCM counts it and hands it to the negotiator queue, which delivers
// the reports in order and retries each without limit.
#include "schedd/lm_daemon.h"
#include "schedd/report_transactions.h"
#include "schedd/schedd_step.h"
#include "schedd/step_transactions.h"
#include "vdapi/base/times.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/road_mark.h"
#include "vdapi/model/step.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/queue/machine_queue.h"
#include "vdapi/queue/machine_queue_set.h"
#include "vdapi/sync/lock_trace.h"

namespace {

const char* timeText(char* buf, int t) { return t == 0 ? "UNKNOWN" : NLS_Time_r(buf, t); }

// A ScheddStep without a step gives 0, the same value that tellCMMissingStep sends.
int dispatchOf(ScheddStep* s) { return s->step() ? s->step()->dispatchTime() : 0; }

void logInstantiated(ScheddStep* s) {
  char buf[kNlsTimeSize];
  dprintfx(D_SCHEDD, "JobStatusOutboundTransAction instantiated with ScheddStep object, step id = %s, dispatched at %s.\n",
           s->id().c_str(), timeText(buf, dispatchOf(s)));
}

}  // namespace

// Maps the state to the command code of its report. A state without a report, such as STATE_IDLE,
// is logged and nothing is sent, so a new state that must be reported needs a case here.
void LmDaemon::tellCM(ScheddStep* s, int state) {
  int code;
  switch (state) {
    case STATE_PENDING:
      code = vd::kCmdStepReport114;
      break;
    case STATE_RUNNING:
      code = vd::kCmdStepReport9;
      break;
    case STATE_COMPLETED:
      code = vd::kCmdStepComplete;
      break;
    case STATE_REJECTED: {
      logInstantiated(s);
      // A rejection has its own transaction, which also takes a machine name; the form with
      // rejectingMachine is for callers that know which machine refused.
      doTellCM(new CMRejectOutboundTransaction(s->id(), dispatchOf(s), string("")), s, state);
      return;
    }
    case STATE_REMOVED:
      // The same code as in tellCMMissingStep, but sent with the step's own dispatch time.
      code = vd::kCmdStepDispatched;
      break;
    case STATE_VACATED:
      code = vd::kCmdStepReport12;
      break;
    case STATE_PREEMPTED:
      code = vd::kCmdStepReport98;
      break;
    default:
      dprintfx(D_ALWAYS, "tellCM: ERROR no report for state %s of step %s.\n", Step::stateName(state), s->id().c_str());
      return;
  }
  logInstantiated(s);
  doTellCM(new JobStatusOutboundTransaction(code, s->id(), dispatchOf(s)), s, state);
}

// For an end with a completion code to pass on. Another state is logged and dropped, since this
// transaction can only tell a completion.
void LmDaemon::tellCM(ScheddStep* s, int state, int completionCode) {
  if (state != STATE_COMPLETED) {
    dprintfx(D_ALWAYS, "tellCM: ERROR JobCompleteCmd not sent. State parameter for step %s was not STATE_COMPLETED.\n",
             s->id().c_str());
    return;
  }
  logInstantiated(s);
  doTellCM(new CMCompletionOutboundTransaction(s->id(), dispatchOf(s), completionCode), s, state);
}

void LmDaemon::tellCM(ScheddStep* s, int state, const string& rejectingMachine) {
  if (state != STATE_REJECTED) {
    dprintfx(D_ALWAYS, "tellCM: ERROR JobRejectedCmd not sent. State parameter for step %s was not STATE_REJECTED.\n",
             s->id().c_str());
    return;
  }
  logInstantiated(s);
  doTellCM(new CMRejectOutboundTransaction(s->id(), dispatchOf(s), rejectingMachine), s, state);
}

// The type of the third argument picks the form: a previous state held in a plain int would select
// the completion code form, which refuses STATE_RUNNING. Here a step coming from Resume Pending is
// reported with 99, and one from any other state with 9.
void LmDaemon::tellCM(ScheddStep* s, int state, StepState previousState) {
  if (state != STATE_RUNNING) {
    dprintfx(D_ALWAYS,
             "tellCM: ERROR JobResumedCmd/JobStartedCmd not sent. State parameter for step %s was not STATE_RUNNING.\n",
             s->id().c_str());
    return;
  }
  int code = previousState == STATE_RESUME_PENDING ? vd::kCmdStepReport99 : vd::kCmdStepReport9;
  logInstantiated(s);
  doTellCM(new JobStatusOutboundTransaction(code, s->id(), dispatchOf(s)), s, state);
}

// Takes its own reference on the new transaction for the length of the call, since the queue may
// finish with it before this method does. With a null s the report is still sent, but neither
// counted nor logged.
void LmDaemon::doTellCM(OutboundTransAction* t, ScheddStep* s, int state) {
  static const char* const kFn = "void LmDaemon::doTellCM(OutboundTransAction*, ScheddStep*, Step::state_code)";
  t->get_ref(kFn);
  if (s) {
    {
      // Held for the counter alone and given up before the logging and queueing. Pending, Running
      // and Preempted reports have no counter here.
      vd::ValueLockGuard g(count_lock, vd::LockMode::kWrite, "LmDaemon::doTellCM", "count_lock");
      switch (state) {
        case STATE_COMPLETED:
          perf_counts_[kPerfCompleted]++;
          break;
        case STATE_REMOVED:
          perf_counts_[kPerfRemoved]++;
          break;
        case STATE_VACATED:
          perf_counts_[kPerfVacated]++;
          break;
        case STATE_REJECTED:
          perf_counts_[kPerfRejected]++;
          break;
        default:
          break;
      }
    }
    // Started and resumed steps both arrive as STATE_RUNNING, so only the command tells them apart
    // in the log.
    const char* name = state == STATE_RUNNING && t->command() == vd::kCmdStepReport99 ? "JOB_RESUMED"
                                                                                       : Step::stateName(state);
    char buf[kNlsTimeSize];
    dprintfx(D_SCHEDD, "doTellCM: Step %s (dispatched at %s) reports status (%s) to CM. # of machines = %d\n",
             s->id().c_str(), timeText(buf, dispatchOf(s)), name, s->step() ? s->step()->machineList().count() : 0);
  }
  if (s && (state == STATE_COMPLETED || state == STATE_REMOVED)) vd::roadMark("schedd-final-report", s->id().c_str());
  sendToNegotiator(t);
  t->rel_ref(kFn);
}

// There is no ScheddStep to read, so the report is made from the id alone with dispatch time 0. It
// bypasses doTellCM, so a step this daemon does not hold never raises the removed counter.
void LmDaemon::tellCMMissingStep(const string& id) {
  static const char* const kFn = "void LmDaemon::tellCMMissingStep(const string&)";
  JobStatusOutboundTransaction* t = new JobStatusOutboundTransaction(vd::kCmdStepDispatched, id, 0);
  dprintfx(D_SCHEDD, "JobStatusOutboundTransAction instantiated with STRING step id = %s.\n", id.c_str());
  t->get_ref(kFn);
  sendToNegotiator(t);
  t->rel_ref(kFn);
}

int LmDaemon::sendToNegotiator(OutboundTransAction* t) { return queueNegotiator(t); }

int LmDaemon::queueListenerTransaction(OutboundTransAction* t, const string& host, int port) {
  // The cast gives null both for an unknown host and for a machine of another type; either way 0
  // tells the caller that nothing was queued.
  VdMachine* m = dynamic_cast<VdMachine*>(Machine::find_machine(host.c_str()));
  if (!m) return 0;
  return m->queueTransaction("API", port, t, SOCK_TYPE_STREAM, 0);
}

int LmDaemon::queueScheddTransaction(OutboundTransAction* t, const string& host) {
  VdMachine* m = dynamic_cast<VdMachine*>(Machine::find_machine(host.c_str()));
  if (!m) return 0;
  MachineQueue* q = m->queueSet().scheddQueue(m->name().c_str());
  if (!q) return 0;
  int rc = q->enQueue(t, m);
  // The lookup hands over a reference to the queue, which is given back only after enQueue has
  // finished with it.
  q->rel_ref();
  return rc;
}

// Gives 0 when there is no machine or no queue, and otherwise what enQueue returns. The caller
// keeps its own reference on t either way.
int LmDaemon::queueStepOrder(OutboundTransAction* t, VdMachine* m) {
  if (!m) return 0;
  // A step's orders take its lane, so that a JobStart never waits behind
  // another step's removal or completion order.
  auto* order = dynamic_cast<OutboundStepTransAction*>(t);
  // Start, preempt and resume orders carry their step and so get a queue chosen by machine and
  // step id. An order of another kind, or one without a step, goes to the machine's common queue.
  ScheddStep* step = order != nullptr ? order->step() : nullptr;
  MachineQueue* q = step != nullptr ? m->queueSet().startdStepQueue(m->name().c_str(), step->id().c_str())
                                    : m->queueSet().startdQueue(m->name().c_str());
  if (!q) return 0;
  int rc = q->enQueue(t, m);
  q->rel_ref();
  return rc;
}
