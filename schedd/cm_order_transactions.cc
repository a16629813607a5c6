#include "schedd/cm_order_transactions.h"

#include <memory>

#include "common/command_driver.h"
#include "schedd/schedd_step.h"
#include "vdapi/base/times.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/element.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/sync/thread.h"

template <int Code, void (LmDaemon::*Op)(VdStream&)>
void CmOrderInboundTransaction<Code, Op>::do_command() {
  if (LmDaemon* d = LmDaemon::theLmDaemon) (d->*Op)(*stream_);
}

template class CmOrderInboundTransaction<3, &LmDaemon::jobStartCommand>;
template class CmOrderInboundTransaction<4, &LmDaemon::jobFlagsCommand>;
template class CmOrderInboundTransaction<5, &LmDaemon::jobPrioCommand>;
template class CmOrderInboundTransaction<6, &LmDaemon::jobRemoveCommand>;
template class CmOrderInboundTransaction<65, &LmDaemon::jobNotrunCommand>;
template class CmOrderInboundTransaction<95, &LmDaemon::jobPreemptCommand>;
template class CmOrderInboundTransaction<96, &LmDaemon::jobResumeCommand>;

int runJobStart(VdStream& s, Machine* m, void* d) { return CommandDriver<JobStartInboundTransaction>::run(s, m, d); }
int runJobFlags(VdStream& s, Machine* m, void* d) { return CommandDriver<JobFlagsInboundTransaction>::run(s, m, d); }
int runJobPrio(VdStream& s, Machine* m, void* d) { return CommandDriver<JobPrioInboundTransaction>::run(s, m, d); }
int runJobRemove(VdStream& s, Machine* m, void* d) { return CommandDriver<JobRemoveInboundTransaction>::run(s, m, d); }
int runJobNotrun(VdStream& s, Machine* m, void* d) { return CommandDriver<JobNotrunInboundTransaction>::run(s, m, d); }
int runJobPreempt(VdStream& s, Machine* m, void* d) {
  return CommandDriver<JobPreemptInboundTransaction>::run(s, m, d);
}
int runJobResume(VdStream& s, Machine* m, void* d) { return CommandDriver<JobResumeInboundTransaction>::run(s, m, d); }
int runStatusUpdate(VdStream& s, Machine* m, void* d) {
  return CommandDriver<StatusUpdateInboundTransaction>::run(s, m, d);
}

// ---- JobStatus 63 ----

namespace {

const char* const kHolder = "StatusUpdateInboundTx";

const char* timeText(char* buf, int t) { return t == 0 ? "UNKNOWN" : NLS_Time_r(buf, t); }

Status* statusFor(Step* step, VdMachine* m) {
  if (!m) return nullptr;
  StepMachineList::Link* cursor = nullptr;
  if (!step->machineList().find(*m, cursor) || !cursor) return nullptr;
  return cursor->element->attribute;
}

}  // namespace

int StatusUpdateInboundTransaction::set_thread_control() { return Thread::loseControl(); }

void StatusUpdateInboundTransaction::do_command() {
  VdMachine* peer = dynamic_cast<VdMachine*>(machine_);
  const char* from = peer ? peer->name().c_str() : "unknown";
  string id;
  int when = 0;
  stream_->decode();
  if (!stream_->route(id)) {
    dprintfx(D_ALWAYS, "STATUS_UPDATE: Error receiving step id from Startd on %s.\n", from);
    status_ = 0;
    return;
  }
  if (!xdr_int(stream_->xdrs(), &when)) {
    dprintfx(D_ALWAYS, "STATUS_UPDATE: Error receiving dispatch_time from Startd on %s, for step %s.\n", from,
             id.c_str());
    status_ = 0;
    return;
  }
  char b1[kNlsTimeSize], b2[kNlsTimeSize];
  dprintfx(D_SCHEDD, "STATUS_UPDATE: Received step id %s (dispatched at %s) from Startd on %s.\n", id.c_str(),
           timeText(b1, when), from);
  std::unique_ptr<Status> received(new Status());
  Element* e = received.get();
  if (!Element::route_decode(*stream_, e)) {
    dprintfx(D_ALWAYS, "STATUS_UPDATE: Error receiving step %s (dispatched at %s) status from Startd on %s.\n",
             id.c_str(), timeText(b1, when), from);
    status_ = 0;
    return;
  }
  if (!stream_->skiprecord()) {
    dprintfx(D_ALWAYS,
             "STATUS_UPDATE: Error receiving endofrecord for step %s (dispatched at %s) status from Startd on %s.\n",
             id.c_str(), timeText(b1, when), from);
    status_ = 0;
    return;
  }
  LmDaemon* d = LmDaemon::theLmDaemon;
  ScheddStep* s = d ? d->findStep(id, kHolder) : nullptr;
  int reply = -1;
  if (!s) {
    dprintfx(D_ALWAYS, "STATUS_UPDATE: Could not find corresponding ScheddStep for %s (dispatched at %s).\n",
             id.c_str(), timeText(b1, when));
  } else if (!s->step()) {
    dprintfx(D_ALWAYS, "STATUS_UPDATE: Could not find corresponding Step for %s (dispatched at %s).\n", id.c_str(),
             timeText(b1, when));
  } else {
    // Under a share of the step lock: a return to Idle frees the machine
    // list these checks read.
    vd::ValueLockGuard g(s->stepLock, vd::LockMode::kRead, kHolder, "ScheddStep lock");
    Step* step = s->step();
    Status* st = statusFor(step, peer);
    int code = received->state();
    if (!st) {
      dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Cannot find status object for machine %s.\n", step->id().c_str(), from);
    } else if (st->isTerminated()) {
      dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Status for machine %s is already terminated.\n", step->id().c_str(), from);
    } else if (code < Status::IDLE || code > Status::PREEMPT_PENDING) {
      // A code no machine daemon sends would stay in the machine's status
      // and hold every episode of the step.
      dprintfx(D_ALWAYS, "STATUS_UPDATE: Step %s status code %d from %s is not known; refused.\n", id.c_str(), code,
               from);
    } else if (when != 0 && when != step->dispatchTime()) {
      dprintfx(D_ALWAYS,
               "STATUS_UPDATE: The transaction dispatch time (%s) does not match the step dispatch time (%s), for "
               "step %s.\n",
               timeText(b1, when), timeText(b2, step->dispatchTime()), id.c_str());
    } else {
      dprintfx(D_FULLDEBUG, "STATUS_UPDATE: Found corresponding ScheddStep for %s (dispatched at %s).\n", id.c_str(),
               timeText(b1, when));
      reply = 1;
    }
  }
  if (!vd::sendAck(*stream_, reply)) {
    dprintfx(D_ALWAYS, "STATUS_UPDATE: Error sending acknowledgement for step %s.\n", id.c_str());
  }
  dprintfx(D_SCHEDD, "STATUS_UPDATE: Step %s receiving status %s from Startd on machine %s.\n", id.c_str(),
           received->stateName(), from);
  if (reply == -1) {
    if (s) s->rel_stepRef(kHolder);
    return;
  }
  {
    vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, kHolder, "ScheddStep lock");
    Step* step = s->step();
    Status* st = statusFor(step, peer);
    if (!st) {
      dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Cannot find status object for machine %s.\n", step->id().c_str(), from);
    } else if (st->isTerminated()) {
      dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Status for machine %s is already terminated.\n", step->id().c_str(), from);
    } else if (when != 0 && when != step->dispatchTime()) {
      // A new dispatch came between the checks and the lock.
      dprintfx(D_ALWAYS, "STATUS_UPDATE: Step %s was dispatched again; the status of %s is dropped.\n", id.c_str(),
               from);
    } else {
      st->update(*received);
      d->jobStatusCommand(peer, s);
    }
  }
  s->rel_stepRef(kHolder);
}
