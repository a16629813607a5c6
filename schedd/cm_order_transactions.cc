/*
 * Handles what the central manager and the machine daemons send about job steps. The plain orders
 * pass their stream straight to an LmDaemon operation, while status reports, machine failures and
 * terminate requests are decoded here. Those three find the ScheddStep by id, which brings a
 * reference that must be released on each path, and change the step only under the write mode of
 * its stepLock. Status pointers lead into the step's machine list, so they hold good only while
 * that lock is held. The acknowledgement's place differs: between two locks for a status, under
 * the lock for a failure, after it for a terminate.
 */
#include "schedd/cm_order_transactions.h"

#include <time.h>

#include <memory>
#include <vector>

#include "common/command_driver.h"
#include "schedd/schedd_step.h"
#include "vdapi/base/times.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/road_mark.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/sync/thread.h"

// The operation is a template argument, so the call is bound at compile time and each order gets
// its own class. With no daemon object, the order is neither read nor answered here.
template <int Code, void (LmDaemon::*Op)(VdStream&)>
void CmOrderInboundTransaction<Code, Op>::do_command() {
  if (LmDaemon* d = LmDaemon::theLmDaemon) (d->*Op)(*stream_);
}

// The body of do_command is defined in this source file, so each order has to be instantiated here
// for other sources to link against it. Code and operation must match the alias in the header; a
// new order needs the alias, a line here and a driver below.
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
int runMachineFailure(VdStream& s, Machine* m, void* d) {
  return CommandDriver<MachineFailureInboundTransaction>::run(s, m, d);
}
int runJobTerminate(VdStream& s, Machine* m, void* d) {
  return CommandDriver<JobTerminateInboundTransaction>::run(s, m, d);
}

// ---- JobStatus 63 ----

namespace {

const char* const kHolder = "StatusUpdateInboundTx";

// Zero stands for a time that was not given and leaves buf alone. Otherwise the text is built in
// the caller's buffer, so two times in one log call need two buffers, as b1 and b2 in the dispatch
// time mismatch below.
const char* timeText(char* buf, int t) { return t == 0 ? "UNKNOWN" : NLS_Time_r(buf, t); }

// Gives null when the sender is no VdMachine or is not in the step's machine list. The result
// belongs to that list: look it up again after each locking instead of keeping it.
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
  // The reads follow the order on the wire: step id, dispatch time, status, end of record. A
  // failure in any of them sets status_ to 0 and returns without an acknowledgement, before a step
  // has been looked up, so there is no reference to release.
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
  // Decoded into a scratch object, so a report that breaks off halfway leaves the step's own
  // status untouched.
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
  // Marked on arrival, before the checks, so a final status that is refused below leaves its mark
  // too.
  if (received->isTerminated()) vd::roadMark("schedd-final-status", id.c_str());
  LmDaemon* d = LmDaemon::theLmDaemon;
  ScheddStep* s = d ? d->findStep(id, kHolder) : nullptr;
  // Refused unless shown otherwise: only a report that passes every check below turns this into 1.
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
      // Reached only for a non-zero time: a report sent with 0 skips the comparison. For example,
      // 1000 against a step dispatched at 2000 belongs to an earlier run and is refused, while 0
      // would be accepted.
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
  // Sent between the two lockings, so a slow connection holds up nobody who waits for the step. A
  // 1 therefore says that the checks passed, not that the status was applied: the second look
  // below may still drop it. A failed send is only logged, and the update goes on.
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
    // The read share was given up before the answer, so the step may have changed since. The
    // status is looked up afresh and the checks that depend on the step are repeated; the range of
    // the state code is not, since the received object is private to this call.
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
      // The operations the state machine reaches expect the thread
      // control; it is taken only under the step lock (a thread that waits
      // never holds it) and given back before the lock is.
      int gained = Thread::gainControl();
      // The report has to be in the machine list first, because jobStatusCommand is handed only
      // the machine and the step, not the received status.
      st->update(*received);
      d->jobStatusCommand(peer, s);
      // Given back only if the call above took it.
      if (gained) Thread::loseControl();
    }
  }
  s->rel_stepRef(kHolder);
}

// ---- MachineFailure 2 ----

namespace {

const char* const kFailHolder = "MachineFailureInboundTx";

// A failed machine's status as it was before the failure was applied.
struct Changed {
  // Borrowed from the step's machine list, while the copy beside it is owned. A restore must
  // therefore happen under the same hold of the step lock as the change.
  Status* status;
  std::unique_ptr<Status> before;
};

// The changed statuses back as they were: state, messages and their level.
void restore(std::vector<Changed>& changed) {
  for (Changed& c : changed) c.status->update(*c.before);
}

}  // namespace

void MachineFailureInboundTransaction::do_command() {
  VdMachine* peer = dynamic_cast<VdMachine*>(machine_);
  const char* from = peer ? peer->name().c_str() : "unknown";
  stream_->decode();
  // Starting from null lets the decoder create the object, which this function then owns and frees
  // once its value has been copied out.
  Element* e = nullptr;
  if (!Element::route_decode(*stream_, e) || !e) {
    dprintfx(D_ALWAYS, "MACH_FAILURE: Error receiving step id from Central Manager on %s.\n", from);
    status_ = 0;
    return;
  }
  string id;
  e->to_string(id);
  vd::freeElement(e);
  dprintfx(D_SCHEDD, "MACH_FAILURE: Received step id %s from Central Manager on %s.\n", id.c_str(), from);
  e = nullptr;
  Vector<string> names(0, 5);
  if (!Element::route_decode(*stream_, e) || !e || !e->to_vector(names)) {
    // An element may decode and still not convert to a list of names, so it can exist on this
    // error path and has to be freed.
    if (e) vd::freeElement(e);
    dprintfx(D_ALWAYS, "MACH_FAILURE: Error receiving machine list from Central Manager on %s.\n", from);
    status_ = 0;
    return;
  }
  vd::freeElement(e);
  dprintfx(D_SCHEDD, "MACH_FAILURE: Received %d failed machines:", names.size());
  for (int i = 0; i < names.size(); i++) dprintfx(D_SCHEDD | D_NOHEADER, " %s", names[i].c_str());
  dprintfx(D_SCHEDD | D_NOHEADER, "\n");

  LmDaemon* d = LmDaemon::theLmDaemon;
  ScheddStep* s = d ? d->findStep(id, kFailHolder) : nullptr;
  // The answers: 1 when the failure was applied and stored, 0 when the store failed, -1 when the
  // step or one of its machines is not found, -2 when none of the listed machines was still
  // active.
  int reply = -1;
  std::vector<Changed> changed;
  VdMachine* failed = nullptr;
  if (!s) {
    dprintfx(D_ALWAYS, "MACH_FAILURE: Could not find corresponding ScheddStep for %s.\n", id.c_str());
  } else {
    dprintfx(D_FULLDEBUG, "MACH_FAILURE: Found corresponding ScheddStep for %s.\n", id.c_str());
    // Locked by hand, not with a guard, because the lock spans the store, the answer and
    // jobStatusCommand down to the end of the function. A return added in between would leave the
    // step locked and referenced.
    vd::valueLock(s->stepLock, vd::LockMode::kWrite, kFailHolder, "ScheddStep lock");
  }
  Step* step = s ? s->step() : nullptr;
  if (s && !step) {
    dprintfx(D_FULLDEBUG, "MACH_FAILURE: Could not find corresponding step for %s.\n", id.c_str());
  } else if (s) {
    dprintfx(D_FULLDEBUG, "MACH_FAILURE: Found corresponding step for %s.\n", id.c_str());
    reply = 1;
    // Nothing changes before the whole list has passed.
    std::vector<std::pair<VdMachine*, Status*>> found;
    for (int i = 0; i < names.size() && reply == 1; i++) {
      // Looked up, never created: a name the central manager sends makes
      // no machine record.
      VdMachine* m = dynamic_cast<VdMachine*>(Machine::find_machine(names[i].c_str()));
      Status* st = m ? step->machineList().statusOf(m->name().c_str()) : nullptr;
      if (!st) {
        dprintfx(D_ALWAYS, "MACH_FAILURE: Machine %s, is not allocated to job step %s.\n", names[i].c_str(),
                 step->id().c_str());
        reply = -1;
        break;
      }
      // Machines that are idle or have already ended are passed over without refusing the order.
      // With three names of which one has terminated, two are changed and the answer is 1; if all
      // three have terminated, it is -2.
      if (!st->isTerminated() && st->state() != Status::IDLE && st->state() != Status::TERMINATED) {
        found.push_back({m, st});
      }
    }
    if (reply == 1 && found.empty()) reply = -2;
    if (reply == 1) {
      // The text names the whole list received, including machines passed over above.
      string text("The following machines failed while attempting to run the job step:\n");
      for (int i = 0; i < names.size(); i++) text = text + "\t" + names[i] + "\n";
      for (auto& f : found) {
        changed.push_back({f.second, std::make_unique<Status>()});
        changed.back().before->update(*f.second);
        f.second->state(Status::VACATED);
        // Ends up as the last machine changed. It alone carries the message and is the one handed
        // to jobStatusCommand; it cannot be null below, since found is not empty when reply is 1.
        failed = f.first;
      }
      if (Status* last = step->machineList().statusOf(failed->name().c_str())) last->setMessage(text, Status::MSG_ERROR);
      // Stored before the answer, so that a 1 is sent only for a change the store has accepted.
      if (d->storeStep(step, "virtual void MachineFailureInboundTransaction::do_command()") < 0) {
        restore(changed);
        reply = 0;
      }
    }
  }
  bool sent = vd::sendAck(*stream_, reply) != 0;
  if (!sent) dprintfx(D_ALWAYS, "MACH_FAILURE: Error sending acknowledgement for step %s.\n", id.c_str());
  if (reply == 1 && sent) {
    // One call covers the whole order, and the write lock is still held, as it is for a status
    // report.
    d->jobStatusCommand(failed, s);
  } else if (reply == 1) {
    // Memory goes back first, because the second store writes the step as it then stands.
    restore(changed);
    d->storeStep(step, "virtual void MachineFailureInboundTransaction::do_command()");
  }
  // Without a step no lock was taken and no reference is held.
  if (s) {
    vd::valueUnlock(s->stepLock, kFailHolder, "ScheddStep lock");
    s->rel_stepRef(kFailHolder);
  }
}

// ---- JobTerminate 133 ----

void JobTerminateInboundTransaction::do_command() {
  static const char* const kHolderName = "virtual void JobTerminateInboundTransaction::do_command()";
  string id, user;
  int type = 0;
  stream_->decode();
  if (!stream_->route(id)) {
    dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving step id from CM.\n");
    // Unlike the two handlers above, a field that cannot be read is answered with -1 and status_
    // is left alone.
    vd::sendAck(*stream_, -1);
    return;
  }
  if (!stream_->route(user)) {
    dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving user name from CM.\n");
    vd::sendAck(*stream_, -1);
    return;
  }
  if (!xdr_int(stream_->xdrs(), &type)) {
    dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving terminate type from CM.\n");
    vd::sendAck(*stream_, -1);
    return;
  }
  stream_->skiprecord();
  if (id.length() == 0) {
    dprintfx(D_FULLDEBUG, "TERMINATE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
    vd::sendAck(*stream_, -1);
    return;
  }
  // Indexed by the type from the wire, so the order must agree with the cases of the switch below.
  // The range check keeps a negative or large type from reading outside the table.
  static const char* const kTypes[] = {"REMOVE", "VACATE", "VACATE_AND_USER_HOLD", "VACATE_AND_SYSTEM_HOLD"};
  dprintfx(D_SCHEDD, "TERMINATE_STEP: Step %s will be terminated by %s.\n", id.c_str(),
           type >= 0 && type < 4 ? kTypes[type] : "UNKNOWN");
  LmDaemon* d = LmDaemon::theLmDaemon;
  ScheddStep* s = d ? d->findStep(id, kHolderName) : nullptr;
  // A step that is gone counts as success, since there is nothing left to end: the answer is 1,
  // not the -1 of the other handlers, and the central manager is told separately that the step is
  // missing.
  if (!s || !s->step()) {
    if (s) s->rel_stepRef(kHolderName);
    dprintfx(D_SCHEDD, "TERMINATE_STEP: No ScheddStep found for step %s.\n", id.c_str());
    dprintfx(D_SCHEDD, "TERMINATE_STEP: Assuming step %s already removed.\n", id.c_str());
    vd::sendAck(*stream_, 1);
    if (d) d->tellCMMissingStep(id);
    return;
  }
  {
    // The unlock stands after the switch, so each case has to break; a return would keep the step
    // locked.
    vd::valueLock(s->stepLock, vd::LockMode::kWrite, "LmDaemon::TerminateCommand", "ScheddStep lock");
    Step* step = s->step();
    Job* job = step->job();
    bool interactive = job && job->apiFlag() == 1;
    if (interactive) {
      char when[64];
      time_t now = time(nullptr);
      ctime_r(&now, when);
      string text;
      // ctime_r ends its text with a line break of its own, so the message closes with two.
      dprintfToBuf(text, D_NLS | D_NOHEADER, 20, 47, "The job step was cancelled by %s at: %s\n", user.c_str(), when);
      step->message() += text;
    } else if (user.length() > 0) {
      step->message() += user;
    } else {
      dprintfx(D_SCHEDD, "TERMINATE_STEP: No user name stored for terminated step %s.\n", id.c_str());
    }
    if (interactive && type != 0) {
      // Changed before the switch, so an interactive step gets no hold flag either: type 3 takes
      // the path of case 0.
      type = 0;
      dprintfx(D_ALWAYS, "Interactive step %s can not be vacated, the step will be removed.\n", id.c_str());
    }
    switch (type) {
      case 0:
        d->doJobRemoveCommand(s);
        break;
      case 2:
        // The hold is set before the vacate, so vacateStep already finds the step marked; the OR
        // leaves the other flags as they were.
        step->setFlags(step->flags() | USER_HOLD);
        d->vacateStep(s);
        break;
      case 3:
        step->setFlags(step->flags() | SYSTEM_HOLD);
        d->vacateStep(s);
        break;
      case 1:
        d->vacateStep(s);
        break;
      default:
        break;
    }
    vd::valueUnlock(s->stepLock, "LmDaemon::jobTerminateCommand", "ScheddStep lock");
  }
  s->rel_stepRef(kHolderName);
  // Sent once the lock and the reference are given up, so the network write delays nobody waiting
  // for the step.
  vd::sendAck(*stream_, 1);
}
