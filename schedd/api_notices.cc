/*
 * Queues and sends the notices about a step to the listener of an interactive job, and ends a
 * no-allocate step. tellAPI and tellISS look up the API host's machine and queue a transaction;
 * do_command then sends both ids and the step and waits for the acknowledgement, and reInit
 * decides on another try. When an APINotify is destroyed, its destructor picks the step's machine
 * and starts endBody on a thread, which stops the heartbeat and removes the step. References on
 * step and job keep both alive across these hand-overs.
 */
#include "schedd/api_notices.h"

#include "schedd/lm_daemon.h"
#include "schedd/schedd_job.h"
#include "schedd/schedd_step.h"
#include "schedd/schedd_timers.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/step.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/sync/thread.h"

namespace {

// Null at any link of step, core step and job gives null, which apiHost and apiPort turn into
// their defaults.
Job* coreJob(ScheddStep* s) { return s && s->step() ? s->step()->job() : nullptr; }

}  // namespace

JexEventOutboundTransaction::JexEventOutboundTransaction(ScheddStep* step, LmDaemon& daemon)
    : OutboundStepTransAction(vd::kCmdJexEvent, SOCK_TYPE_STREAM, step), daemon_(&daemon) {
  high_kind_ = 2;
  low_kind_ = 8;
  job_ = step ? step->jobRecord() : nullptr;
  if (job_) job_->get_jobRef("JexEventOutboundTransaction::JexEventOutboundTransaction(ScheddStep*, LmDaemon&)");
}

// The derived destructor runs before this one, so job_ is still held while APINotify takes
// endBody's references.
JexEventOutboundTransaction::~JexEventOutboundTransaction() {
  if (job_) job_->rel_jobRef("virtual JexEventOutboundTransaction::~JexEventOutboundTransaction()");
}

string JexEventOutboundTransaction::apiHost() const {
  Job* j = coreJob(step_);
  return j ? j->submitHost() : string("unknown");
}

int JexEventOutboundTransaction::apiPort() const {
  Job* j = coreJob(step_);
  return j ? j->apiPort() : -1;
}

void JexEventOutboundTransaction::do_command() {
  static const char* const kFn = "JexEventOutboundTransaction";
  Job* job = coreJob(step_);
  if (!job) {
    // Nothing to send: a record left open would take the next header in.
    status_ = 0;
    return;
  }
  string host = apiHost();
  string jobId = job->id();
  string stepId = step_->step()->id();
  stream_->encode();
  if (!stream_->route(jobId)) {
    dprintfx(D_ALWAYS, "API_EVENT: Cannot send job id %s to API on %s.\n", jobId.c_str(), host.c_str());
    status_ = 0;
    return;
  }
  if (!stream_->route(stepId)) {
    dprintfx(D_ALWAYS, "API_EVENT: Cannot send step id %s to API on %s.\n", stepId.c_str(), host.c_str());
    status_ = 0;
    return;
  }
  stream_->setRouteWord(routeFlag());
  {
    // The read lock covers only the encoding of the step; the end of record and the wait for the
    // answer come after it is released.
    vd::ValueLockGuard g(step_->stepLock, vd::LockMode::kRead, kFn, "ScheddStep lock");
    Element* e = step_->step();
    if (!stream_->route(e)) {
      dprintfx(D_ALWAYS, "API_EVENT: Cannot send step %s to API on %s.\n", stepId.c_str(), host.c_str());
      status_ = 0;
      return;
    }
  }
  if (!stream_->endofrecord(1)) {
    status_ = 0;
    return;
  }
  dprintfx(D_SCHEDD, "API_EVENT: Sent step %s to API on %s successfully.\n", stepId.c_str(), host.c_str());
  int ack = -1;
  // Any acknowledgement that arrives counts as delivered; its value is not examined.
  status_ = vd::receiveAck(*stream_, ack) ? 1 : 0;
}

// 1 asks for another try and 0 gives up. retry_ allows 2 repeats, so the third failure cancels the
// notice.
int JexEventOutboundTransaction::reInit(int) {
  string id = step_ && step_->step() ? step_->step()->id() : string("");
  string host = apiHost();
  int port = apiPort();
  if (!retry_.again()) {
    dprintfx(D_ALWAYS, "API_EVENT: Maximum retries exceeded for step %s on %s to port %d. Cancelling notification.\n",
             id.c_str(), host.c_str(), port);
    return 0;
  }
  dprintfx(D_ALWAYS, "API_EVENT: Step %s cannot notify API on %s port %d. Retrying notification.\n", id.c_str(),
           host.c_str(), port);
  return 1;
}

APINotifyOutboundTransaction::APINotifyOutboundTransaction(ScheddStep* step, LmDaemon& daemon)
    : JexEventOutboundTransaction(step, daemon) {
  // The listener reads the step under the same word as a JexEvent's: with
  // destination 0 the step would travel without its fields.
  high_kind_ = 2;
  low_kind_ = 8;
}

namespace {

// What the end of a no-allocate notice does, with its own references.
struct NotifyEnd {
  ScheddStep* step;
  ScheddJob* job;
  LmDaemon* daemon;
  int index;
};

}  // namespace

// The order matters: the job is marked and its heartbeat has gone inactive before the step is
// removed, and the references taken by the destructor are dropped only after the last use of job
// and step.
void APINotifyOutboundTransaction::endBody(void* arg) {
  static const char* const kFn = "APINotifyOutboundTransaction::endBody";
  NotifyEnd* e = static_cast<NotifyEnd*>(arg);
  if (e->job) {
    e->job->setCompleting(1);
    if (HeartbeatTimer* h = e->job->heartbeat()) {
      h->update_interval(0);
      h->wait_till_inactive();
    }
  }
  // Asked again here because shutdown may have begun since the destructor looked.
  if (e->daemon && !e->daemon->shuttingDown()) e->daemon->forceRemove(e->step, e->index);
  if (e->job) e->job->rel_jobRef(kFn);
  e->step->rel_stepRef(kFn);
  delete e;
}

// The delivery status is not consulted, so a notice given up after its retries ends the step too.
APINotifyOutboundTransaction::~APINotifyOutboundTransaction() {
  static const char* const kFn = "virtual APINotifyOutboundTransaction::~APINotifyOutboundTransaction()";
  // Tearing the queues down at shutdown releases this notice: a live step
  // must not be removed then.
  if (!step_ || !daemon_ || daemon_->shuttingDown()) return;
  string host = apiHost();
  int index = -1;
  for (int i = 0; i < step_->machineCount(); i++) {
    VdMachine* m = step_->machine(i);
    // The queue's machine is the API host's record.
    if (m && (machine_ ? static_cast<Machine*>(m) == machine_ : m->name() == host)) {
      index = i;
      break;
    }
  }
  if (index < 0) return;
  NotifyEnd* e = new NotifyEnd{step_, job_, daemon_, index};
  // Taken before the thread starts, since endBody may run at once and this object's own references
  // go with it.
  step_->get_stepRef(kFn);
  if (job_) job_->get_jobRef(kFn);
  int rc = Thread::start(Thread::default_attrs, endBody, e, 1, "APINotifyEnd");
  if (rc < 0 && rc != -99) {
    dprintfx(D_ALWAYS, "%s: Cannot start the end of the notice for step %s.\n", kFn, step_->id().c_str());
    // endBody will not run, so what it would have released is released here.
    if (job_) job_->rel_jobRef(kFn);
    step_->rel_stepRef(kFn);
    delete e;
  }
}

namespace {

// The job's API host's machine record, or null after the failure line.
VdMachine* apiMachine(ScheddStep* s, Job** job) {
  *job = s && s->step() ? s->step()->job() : nullptr;
  // A null *job makes the callers return silently; a job without a machine makes them log the
  // failure.
  if (!*job) return nullptr;
  return dynamic_cast<VdMachine*>(Machine::get_machine((*job)->submitHost().c_str()));
}

}  // namespace

void LmDaemon::tellAPI(ScheddStep* step) {
  static const char* const kFn = "virtual void LmDaemon::tellAPI(ScheddStep*)";
  Job* job = nullptr;
  VdMachine* m = apiMachine(step, &job);
  if (!job) return;
  // Used for the log only: the listener gets the step as it stands when do_command encodes it.
  const char* state = step->step()->stateName();
  if (!m) {
    dprintfx(D_ALWAYS, "tellAPI: Unable to send state %s to %s.\n", state, job->submitHost().c_str());
    return;
  }
  JexEventOutboundTransaction* t = new JexEventOutboundTransaction(step, *this);
  t->get_ref(kFn);
  m->queueTransaction("API", job->apiPort(), t, SOCK_TYPE_STREAM, 0);
  t->rel_ref(kFn);
  dprintfx(D_SCHEDD, "tellAPI: Sent state %s to %s.\n", state, job->submitHost().c_str());
}

void LmDaemon::tellISS(ScheddStep* step) {
  static const char* const kFn = "virtual void LmDaemon::tellISS(ScheddStep*)";
  Job* job = nullptr;
  VdMachine* m = apiMachine(step, &job);
  if (!job) return;
  if (!m) {
    dprintfx(D_ALWAYS, "tellISS: Unable to queue APINotifyOutboundTx to %s.\n", job->submitHost().c_str());
    return;
  }
  APINotifyOutboundTransaction* t = new APINotifyOutboundTransaction(step, *this);
  // This reference keeps the notice alive through queueTransaction; if its release is the last,
  // the destructor starts the end of the step.
  t->get_ref(kFn);
  m->queueTransaction("API", job->apiPort(), t, SOCK_TYPE_STREAM, 0);
  t->rel_ref(kFn);
  dprintfx(D_SCHEDD, "tellISS: Sending APINotifyOutboundTx to %s.\n", job->submitHost().c_str());
}
