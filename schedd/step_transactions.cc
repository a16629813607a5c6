/*
 * Carries a job step's orders from the schedd to the Startd on a machine, one transaction object
 * per order, and acts on the answer. The shared base holds a step reference from construction to
 * destruction and tells the step when the order enters or leaves a queue. do_command sends the
 * step's id, or for a start order the encoded job; orders that expect an ack then read it. A
 * failed exchange sets status_ to 0, while a delivered answer that calls for action goes to
 * LmDaemon. Where defined, reInit chooses between another try and giving up, and cancel_requeue
 * settles the step through one of the daemon's purge calls.
 */
#include "schedd/step_transactions.h"

#include <errno.h>

#include "schedd/lm_daemon.h"
#include "schedd/schedd_job.h"
#include "schedd/schedd_step.h"
#include "schedd/transaction_route_scope.h"
#include "vdapi/base/times.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/road_mark.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/job.h"
#include "vdapi/model/node.h"
#include "vdapi/model/route_scope.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/task.h"
#include "vdapi/model/types.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/lock_trace.h"

namespace {

const char* const kCtorName = "OutboundStepTransAction::OutboundStepTransAction(int, SocketType, ScheddStep*, Requeue)";

// Gives log lines and comparisons a printable name even when there is no machine at the index: a
// null pointer becomes an empty string, never a null passed to %s.
const char* nameOf(VdMachine* m) { return m ? m->name().c_str() : ""; }

// The order flags share a word with bits verifyJobStatus tests and sets
// under the step lock; a bit cleared without it could lose one of its
// updates. The lock is taken only when the calling thread does not hold it
// (a step's own purge releases its orders under it), and the bit is cleared
// only while the index is inside the step's current arrays: a new dispatch
// may have replaced them.
void clearOrderFlag(ScheddStep* step, int index, int bit, const char* fn) {
  if (!step) return;
  // Asking first matters because this runs from destructors, which may be reached with the lock
  // already held by this thread. The same answer decides the unlock below, so a caller's own lock
  // is still held when this returns.
  bool held = step->stepLock.internal()->heldByCaller();
  if (!held) vd::valueLock(step->stepLock, vd::LockMode::kWrite, fn, "ScheddStep lock");
  if (index >= 0 && index < step->machineCount()) step->orderFlags(index) &= ~bit;
  if (!held) vd::valueUnlock(step->stepLock, fn, "ScheddStep lock");
}

}  // namespace

// ---- the base ----

OutboundStepTransAction::OutboundStepTransAction(int command, SocketType type, ScheddStep* step, Requeue requeue)
    : OutboundTransAction(command, type), step_(step), requeue_(requeue) {
  high_kind_ = 2;
  low_kind_ = 4;
  // The order may outlive whatever created it, so it keeps the step alive itself. The matching
  // release is in the base destructor, which runs after the derived ones; they can therefore still
  // use step_ to clear their flags.
  if (step_) step_->get_stepRef(kCtorName);
}

OutboundStepTransAction::~OutboundStepTransAction() {
  if (step_) step_->rel_stepRef("virtual OutboundStepTransAction::~OutboundStepTransAction()");
}

// The base class goes first here and last in dequeued, so the step's two notifications are nested
// inside the base's own. Keep the two orders mirrored when adding work to either.
void OutboundStepTransAction::enqueued(MachineQueue* q) {
  OutboundTransAction::enqueued(q);
  if (step_) step_->enqueued(this);
}

void OutboundStepTransAction::dequeued() {
  if (step_) step_->dequeued(this);
  OutboundTransAction::dequeued();
}

// Reads the machine_ this transaction is bound to, not the step's machine array. It can therefore
// differ from nameOf(machineAt(index_)), and with no machine it says "unknown" instead of an empty
// string.
const char* OutboundStepTransAction::targetName() const {
  return machine_ ? machine_->name().c_str() : "unknown";
}

const char* OutboundStepTransAction::stepId() const { return step_ ? step_->id().c_str() : ""; }

// Looks the machine up in the step at the time of the call, so the result follows the step's
// current arrays and is not fixed when the order is built. Callers must handle null.
VdMachine* OutboundStepTransAction::machineAt(int index) const { return step_ ? step_->machine(index) : nullptr; }

// Callers must print the returned pointer and not buf: with no step, or a dispatch time of 0, the
// result is the literal "UNKNOWN" and buf is never written. buf must hold kNlsTimeSize bytes and
// live as long as the result is used.
const char* OutboundStepTransAction::dispatchText(char* buf) const {
  int t = step_ && step_->step() ? step_->step()->dispatchTime() : 0;
  if (t == 0) return "UNKNOWN";
  return NLS_Time_r(buf, t);
}

// Keeps two things apart that callers must not mix: the return value says whether an ack was read,
// and value says what the Startd answered. A delivered answer may itself be -1, so -1 alone does
// not prove a failed read. The caller's initial value is overwritten before the read; a reply that
// starts as 0 in do_command becomes -1 here.
bool OutboundStepTransAction::readReply(int& value) {
  value = -1;
  return vd::receiveAck(*stream_, value) != 0;
}

// ---- JobStart 3 ----

JobStartOutboundTransaction::JobStartOutboundTransaction(ScheddStep* step, LmDaemon* daemon, int index)
    : OutboundStepTransAction(vd::kCmdJobStart, SOCK_TYPE_STREAM, step), daemon_(daemon), index_(index) {}

// Clearing the flag in the destructor covers every way the order can end, be it sent, given up or
// cancelled. It runs before the base destructor drops the step reference, so step_ is still valid.
JobStartOutboundTransaction::~JobStartOutboundTransaction() {
  clearOrderFlag(step_, index_, SORDER_START, "virtual JobStartOutboundTransaction::~JobStartOutboundTransaction()");
}

// Filters the job while it is being encoded, so that one machine gets only its own share; nonzero
// lets the child through. For example, with index_ 0 the step part and the master task are sent,
// while with index_ 2 both are held back and only slave tasks pass the task case.
int JobStartOutboundTransaction::enableRoute(Element* child) {
  VdMachine* target = machineAt(index_);
  const char* name = nameOf(target);
  switch (child->sub_type()) {
    case kTypeMachine:
      return static_cast<VdMachine*>(child)->name() == string(name);
    case kTypeNode: {
      Node* node = static_cast<Node*>(child);
      // A node goes out only if it uses the target machine. With no machine at index_ there is
      // nothing to match, so every node is held back.
      if (!target || !node->usesMachine(name)) return 0;
      dprintfx(D_SCHEDD, "JOB_START: Step %s sending node %s to Startd on %s.\n", stepId(), node->name().c_str(), name);
      return 1;
    }
    case kTypeStep: {
      Step* s = static_cast<Step*>(child);
      // A job can hold several steps, and this order is for one of them: steps are compared by id,
      // so the others stay out of the encoding.
      if (!step_ || s->id() != step_->id()) return 0;
      dprintfx(D_SCHEDD, "JOB_START: Sending step %s to Startd %s.\n", stepId(), name);
      return 1;
    }
    case kTypeStepPart:
      return index_ == 0;
    case kTypeTask: {
      Task* t = static_cast<Task*>(child);
      if (t->isMaster()) {
        if (index_ != 0) return 0;
        dprintfx(D_SCHEDD, "JOB_START: Step %s sending the Master task to Startd on %s.\n", stepId(), name);
        return 1;
      }
      dprintfx(D_SCHEDD, "JOB_START: Step %s sending the slave task to Startd on %s.\n", stepId(), name);
      return 1;
    }
    // Kinds not named above are not tied to a machine by this filter and are sent in full. A new
    // element type that should go to some machines only needs its own case.
    default:
      return 1;
  }
}

// Turns the job into bytes in memory, so the step's lock is needed for the encoding alone and not
// for the network write. The caller must have checked step_, which is used here without a test,
// and must free the bytes whether this returns true or false.
bool JobStartOutboundTransaction::encodeJob(datum* out) {
  static const char* const kFn = "JobStartOutboundTransaction::encodeJob";
  VdMachine* target = machineAt(index_);
  int version = target ? target->getLastKnownVersion() : vd::kVersionUnknown;
  // The machine's last known version comes first; the version of the connected peer is used only
  // when that one is unknown. If neither is known, the encoding goes ahead with kVersionUnknown.
  if (version == vd::kVersionUnknown && stream_) version = stream_->peerVersion();
  VdBufferStream buffer(out);
  buffer.encode();
  // The buffer is a stream of its own and does not share settings with stream_, so the route word
  // and peer version must be set on it before anything is routed.
  buffer.setRouteWord(routeFlag());
  buffer.setPeerVersion(version);
  // The share keeps a status report from changing the step while it is
  // encoded; it is given back before the bytes go out, so a machine daemon
  // that accepts and stops reading never holds the step.
  vd::ValueLockGuard g(step_->stepLock, vd::LockMode::kRead, kFn, "ScheddStep lock");
  Job* job = step_->step() ? step_->step()->job() : nullptr;
  if (!job) return false;
  TransactionRouteScope scope(this, version);
  // The filter applies only while this object lives. Being declared after the lock guard, it is
  // destroyed first, so the scope is left before the step's lock is given back.
  vd::RouteScope::Enter in(&scope);
  Element* e = job;
  // The flush is part of the result: a job that was routed but could not be flushed counts as not
  // encoded, and do_command then sends none of it.
  return buffer.route(e) && buffer.xdrbuf_flush();
}

// Encodes the job first, then sends it and waits for the answer. A failure before the answer is
// read sets status_ to 0; an answer that refuses the step leaves status_ alone, because the order
// was delivered, and rejects the step through the daemon instead.
void JobStartOutboundTransaction::do_command() {
  char buf[kNlsTimeSize];
  dprintfx(D_SCHEDD, "JOB_START: Sending step %s (dispatched at %s) to Startd on %s.\n", stepId(), dispatchText(buf),
           targetName());
  vd::roadMark("schedd-jobstart-sending", stepId());
  // Starting with a null pointer lets the free below run on every path: if encodeJob was skipped
  // or allocated nothing, freeing null does nothing.
  datum bytes{nullptr, 0};
  bool encoded = step_ && encodeJob(&bytes);
  stream_->setRouteWord(routeFlag());
  stream_->encode();
  // The && keeps a failed or partial encoding off the wire. The bytes are freed straight after,
  // since nothing below needs them.
  int ok = encoded && stream_->route(&bytes);
  free(bytes.dptr);
  if (!ok) {
    status_ = 0;
    dprintfx(D_SCHEDD, "JOB_START: Step %s cannot send job to Startd on %s.\n", stepId(), targetName());
    return;
  }
  if (!stream_->endofrecord(1)) {
    status_ = 0;
    dprintfx(D_SCHEDD, "JOB_START: Step %s unable to send data to Startd.\n", stepId());
    return;
  }
  int reply = 0;
  if (!readReply(reply)) {
    status_ = 0;
    dprintfx(D_SCHEDD, "JOB_START: Step %s cannot receive ack from Startd on %s.\n", stepId(), targetName());
    return;
  }
  // A positive answer means the step was taken and there is nothing more to do. Both 0 (unable to
  // start) and -1 (already dispatched there) go on to reject the step, differing only in the
  // reason text and log level.
  if (reply != -1 && reply != 0) return;
  VdMachine* m = dynamic_cast<VdMachine*>(machine_);
  string reason;
  if (reply == -1) {
    dprintfToBuf(reason, D_NOHEADER, "Step %s was already dispatched on %s.", stepId(), targetName());
    dprintfx(D_ALWAYS, "JOB_START: %s.\n", reason.c_str());
  } else {
    dprintfToBuf(reason, D_NOHEADER, "Startd on %s is unable to start job step %s.", targetName(), stepId());
    dprintfx(D_SCHEDD, "JOB_START: %s.\n", reason.c_str());
  }
  dprintfx(D_ALWAYS, "JOB_START: Rejecting step %s.\n", stepId());
  if (daemon_ && step_) daemon_->forceReject(step_, m, reason);
}

// Called to decide on another attempt: 1 asks for it, 0 ends the order. Giving up must also settle
// the step, so it is force-rejected with a reason that carries the number of tries made.
int JobStartOutboundTransaction::reInit(int) {
  if (retry_.again()) return 1;
  string reason;
  dprintfToBuf(reason, D_NOHEADER, "Step %s failed to send job to Startd on %s %d times.", stepId(), targetName(),
               retry_.made());
  dprintfx(D_ALWAYS, "JOB_START: %s\n", reason.c_str());
  dprintfx(D_ALWAYS, "JOB_START: Rejecting step %s.\n", stepId());
  if (daemon_ && step_) daemon_->forceReject(step_, dynamic_cast<VdMachine*>(machine_), reason);
  return 0;
}

// Takes the purge route and not forceReject: the daemon gets the index of the machine and no
// reason text, as the order is dropped without an answer to report.
void JobStartOutboundTransaction::cancel_requeue() {
  dprintfx(D_ALWAYS, "JOB_START: Rejecting step %s.\n", stepId());
  if (daemon_ && step_) daemon_->purgeReject(step_, index_);
}

// ---- InitiateExec 64 ----

InitiateExecOutboundTransaction::InitiateExecOutboundTransaction(ScheddStep* step, LmDaemon* daemon)
    : OutboundStepTransAction(vd::kCmdInitiateExecutable, SOCK_TYPE_STREAM, step), daemon_(daemon) {}

void InitiateExecOutboundTransaction::do_command() {
  dprintfx(D_SCHEDD, "EXEC_START: Step %s transmitting to Startd.\n", stepId());
  stream_->encode();
  string id(stepId());
  // The record is closed only if the id went in. The send sets no status of its own; status_
  // depends on the ack read that follows.
  if (stream_->route(id)) stream_->endofrecord(1);
  int reply = 0;
  if (!readReply(reply)) {
    status_ = 0;
    return;
  }
  // Only a negative answer means the Startd could not start the executable. Zero and above leave
  // the step as it is, unlike JOB_START, where 0 is a refusal.
  if (reply >= 0 || !step_ || !daemon_) return;
  dprintfx(D_ALWAYS, "EXEC_START: Step %s Startd unable to process exec start on %s. Vacating job step.\n", stepId(),
           nameOf(machineAt(index_)));
  // The write lock is taken only now, after the network exchange, so a slow Startd cannot block
  // other users of the step. It stays held across the whole of vacateStep.
  vd::ValueLockGuard g(step_->stepLock, vd::LockMode::kWrite, "InitiateExec::do_command", "ScheddStep lock");
  daemon_->vacateStep(step_);
}

void InitiateExecOutboundTransaction::cancel_requeue() {
  dprintfx(D_ALWAYS, "EXEC_START: Rejecting job step %s.\n", stepId());
  if (daemon_ && step_) daemon_->purgeReject(step_, index_);
}

// ---- CompleteJob 89 ----

CompleteJobOutboundTransaction::CompleteJobOutboundTransaction(ScheddStep* step, LmDaemon* daemon, int index)
    : OutboundStepTransAction(vd::kCmdCompleteJob, SOCK_TYPE_STREAM, step), daemon_(daemon), index_(index) {}

// Tells the Startd that it may finish with the step. An answer of 0 means it does not know the
// step, so the daemon removes the step for that machine without waiting for more; any other
// delivered answer needs no action.
void CompleteJobOutboundTransaction::do_command() {
  dprintfx(D_SCHEDD, "COMPLETE_JOB: Step %s transmitting step id to Startd at %s.\n", stepId(), targetName());
  stream_->encode();
  string id(stepId());
  if (!stream_->route(id)) {
    status_ = 0;
    dprintfx(D_SCHEDD, "COMPLETE_JOB: Step %s cannot send step id to Startd %s.\n", stepId(), targetName());
    return;
  }
  if (!stream_->endofrecord(1)) {
    status_ = 0;
    return;
  }
  int reply = 0;
  if (!readReply(reply)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s cannot receive ack from Startd at %s.\n", stepId(), targetName());
    return;
  }
  if (reply != 0) return;
  dprintfx(D_ALWAYS, "COMPLETE_JOB: Startd cannot find step %s on %s. Calling forceRemoveByMachine.\n", stepId(),
           targetName());
  if (daemon_ && step_) daemon_->forceRemoveByMachine(step_, dynamic_cast<VdMachine*>(machine_));
}

// Out of tries, the step is removed on the schedd's side for this index, so an unreachable machine
// cannot keep a completed step for ever.
int CompleteJobOutboundTransaction::reInit(int) {
  if (retry_.again()) return 1;
  dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s tried to send to Startd on %s %d times. Giving up.\n", stepId(),
           targetName(), retry_.made());
  dprintfx(D_ALWAYS, "COMPLETE_JOB: Removing job step.\n");
  if (daemon_ && step_) daemon_->forceRemove(step_, index_);
  return 0;
}

// ---- StartdVacate 56 ----

StartdVacateOutboundTransaction::StartdVacateOutboundTransaction(ScheddStep* step, LmDaemon* daemon, int index,
                                                                 Requeue requeue)
    : OutboundStepTransAction(vd::kCmdStartdVacate, SOCK_TYPE_STREAM, step, requeue), daemon_(daemon),
      index_(index) {}

// Only the id and the ack read decide status_; the result of closing the record is not looked at
// on its own. Log lines name the machine at index_ in the step, not the one in machine_.
void StartdVacateOutboundTransaction::do_command() {
  const char* name = nameOf(machineAt(index_));
  dprintfx(D_SCHEDD, "VACATE_FRGN_JOB: Step %s enqueued to Startd on %s.\n", stepId(), name);
  stream_->encode();
  string id(stepId());
  if (!stream_->route(id)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot send id to %s. errno = %d.\n", stepId(), name, errno);
    return;
  }
  stream_->endofrecord(1);
  int reply = -1;
  if (!readReply(reply)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot receive ack from machine %s. Will requeue.\n", stepId(), name);
    return;
  }
  if (reply == -1) {
    dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot receive ack from machine %s. Will requeue.\n", stepId(), name);
  }
}

int StartdVacateOutboundTransaction::reInit(int) {
  const char* name = nameOf(machineAt(index_));
  // Attempts are counted only for kRequeue: the && skips the increment for other values, which
  // therefore get 1 each time. If attempts_ starts at 0 and limit_ is 3, the first three calls
  // return 1 and the fourth makes it 4, which forces the step idle and returns 0.
  if (requeue_ == kRequeue && ++attempts_ > limit_) {
    dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot contact Startd on %s. Purging vacate request.\n", stepId(),
             name);
    if (daemon_ && step_) daemon_->forceIdle(step_, index_);
    return 0;
  }
  dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s retrying vacate request to %s.\n", stepId(), name);
  return 1;
}

// A dropped vacate order ends with the step idle at this index, the same direction as forceIdle
// when the attempts run out.
void StartdVacateOutboundTransaction::cancel_requeue() {
  dprintfx(D_SCHEDD, "VACATE_FRGN_JOB: Calling purgeIdle for step %s.\n", stepId());
  if (daemon_ && step_) daemon_->purgeIdle(step_, index_);
}

// ---- StartdRemove 53 ----

StartdRemoveOutboundTransaction::StartdRemoveOutboundTransaction(ScheddStep* step, LmDaemon& daemon, int index)
    : OutboundStepTransAction(vd::kCmdStartdRemove, SOCK_TYPE_STREAM, step), daemon_(&daemon), index_(index) {
  job_ = step ? step->jobRecord() : nullptr;
  // The job record is held separately from the step, so it stays alive as long as this order does,
  // even if the removal it asks for takes the step out of the job.
  if (job_) job_->get_jobRef("StartdRemoveOutboundTransaction::StartdRemoveOutboundTransaction(ScheddStep*, LmDaemon&, int)");
}

// Runs before the base destructor, so the job reference goes back first and the step reference
// after it.
StartdRemoveOutboundTransaction::~StartdRemoveOutboundTransaction() {
  if (job_) job_->rel_jobRef("virtual StartdRemoveOutboundTransaction::~StartdRemoveOutboundTransaction()");
}

void StartdRemoveOutboundTransaction::do_command() {
  const char* name = nameOf(machineAt(index_));
  dprintfx(D_SCHEDD, "REMOVE_FRGN_JOB: Step %s enqueued to Startd on machine %s.\n", stepId(), name);
  stream_->encode();
  string id(stepId());
  if (!stream_->route(id)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "REMOVE_FRGN_JOB: Step %s cannot send id. errno=%d.\n", stepId(), errno);
    return;
  }
  if (!stream_->endofrecord(1)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "REMOVE_FRGN_JOB: Step %s cannot send endofrecord.\n", stepId());
    return;
  }
  int reply = -1;
  if (!readReply(reply)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "REMOVE_FRGN_JOB: Step %s cannot receive ack. Will requeue.\n", stepId());
    return;
  }
  if (reply == -1) {
    dprintfx(D_ALWAYS, "REMOVE_FRGN_JOB: Step %s cannot receive ack. Will requeue.\n", stepId());
  } else if (reply == 0) {
    // An answer of 0 means the machine has nothing to remove, so no later report of the removal
    // can be expected from it; the daemon finishes the removal itself.
    dprintfx(D_ALWAYS, "REMOVE_FRGN_JOB: Startd on machine %s doesn't recognize step %s. Calling forceRemove.\n", name,
             stepId());
    if (daemon_ && step_) daemon_->forceRemove(step_, index_);
  }
}

int StartdRemoveOutboundTransaction::reInit(int) {
  // Read without the step lock: a status that ended meanwhile only spares
  // a retry that the machine would refuse.
  Status* st = step_ ? step_->machineStatus(index_) : nullptr;
  // This test comes before the retry count, so an ended or vacated status stops the order whether
  // or not tries are left. It also skips forceRemove, which is only for a machine that could not
  // be told. A missing status does not stop the retries.
  if (st && (st->isTerminated() || st->state() == Status::VACATED)) return 0;
  if (retry_.again()) return 1;
  dprintfx(D_ALWAYS, "REMOVE_FRGN_JOB: Step %s tried to send to Startd on %s %d times. Giving up.\n", stepId(),
           targetName(), retry_.made());
  if (daemon_ && step_) daemon_->forceRemove(step_, index_);
  return 0;
}

// Dropping the order must still bring the removal to an end on the schedd's side, which
// purgeRemove does for this one index.
void StartdRemoveOutboundTransaction::cancel_requeue() {
  dprintfx(D_SCHEDD, "REMOVE_FRGN_JOB: Calling purgeRemove for step %s.\n", stepId());
  if (daemon_ && step_) daemon_->purgeRemove(step_, index_);
}

// ---- VerifyJob 55 ----

VerifyJobOutboundTransaction::VerifyJobOutboundTransaction(ScheddStep* step, LmDaemon* daemon, int index)
    : OutboundStepTransAction(vd::kCmdVerifyJob, SOCK_TYPE_STREAM, step), index_(index), daemon_(daemon) {}

// Clears the verify bit only. A start order for the same index has its own bit in the word, which
// stays set until that order is destroyed.
VerifyJobOutboundTransaction::~VerifyJobOutboundTransaction() {
  clearOrderFlag(step_, index_, SORDER_VERIFY, "virtual VerifyJobOutboundTransaction::~VerifyJobOutboundTransaction()");
}

// Asks the Startd about one dispatch of the step, sending the id and then the dispatch time in one
// record; the receiver has to read them in that order. The time is sent as 0 when there is no step
// or no dispatch time, the case the log shows as "UNKNOWN".
void VerifyJobOutboundTransaction::do_command() {
  char buf[kNlsTimeSize];
  const char* name = nameOf(machineAt(index_));
  const char* when = dispatchText(buf);
  dprintfx(D_SCHEDD, "VERIFY_JOB: Step %s (dispatched at %s) status requested from machine %s.\n", stepId(), when, name);
  stream_->encode();
  string id(stepId());
  if (!stream_->route(id)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "VERIFY_JOB: Cannot send step id %s to machine %s.\n", stepId(), name);
    return;
  }
  int t = step_ && step_->step() ? step_->step()->dispatchTime() : 0;
  if (!xdr_int(stream_->xdrs(), &t)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "VERIFY_JOB: Cannot send dispatch time %s for step id %s to machine %s.\n", when, stepId(), name);
    return;
  }
  if (!stream_->endofrecord(1)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "VERIFY_JOB: Error sending endofrecord.\n");
    return;
  }
  int reply = -1;
  bool read = readReply(reply);
  if (!read || reply == -1) {
    // A -1 was delivered all the same: only a failed read is retried.
    if (!read) status_ = 0;
    dprintfx(D_ALWAYS, "VERIFY_JOB: Cannot receive ack from Startd on machine %s for step %s. Will requeue.\n", name,
             stepId());
    return;
  }
  // Only 0 needs action here: the daemon is told that the machine did not confirm the step. Other
  // delivered answers end the order with nothing changed.
  if (reply == 0 && daemon_ && step_) daemon_->noVerification(step_, index_);
}

// Chooses the purge from what the machine's status was waiting for, so that the step goes on in
// the direction it was already taking. For example, COMPLETE_PENDING leads to purgeComplete, while
// READY leads to purgeIdle.
void VerifyJobOutboundTransaction::cancel_requeue() {
  if (!daemon_ || !step_) return;
  Status* st = step_->machineStatus(index_);
  // No status at this index becomes -1, which is meant to match no case and so falls to the
  // default, where the step is purged as a removal.
  int code = st ? st->state() : -1;
  switch (code) {
    case Status::PENDING:
    case Status::READY:
    case Status::REJECT_PENDING:
    case Status::VACATE_SENT:
      dprintfx(D_SCHEDD, "VERIFY_JOB::cancel_requeue: Calling purgeIdle for step %s.\n", stepId());
      daemon_->purgeIdle(step_, index_);
      break;
    case Status::COMPLETE_PENDING:
      dprintfx(D_SCHEDD, "VERIFY_JOB::cancel_requeue: Calling purgeComplete for step %s.\n", stepId());
      daemon_->purgeComplete(step_, index_);
      break;
    case Status::REMOVE_SENT:
      dprintfx(D_SCHEDD, "VERIFY_JOB::cancel_requeue: Calling purgeRemove for step %s.\n", stepId());
      daemon_->purgeRemove(step_, index_);
      break;
    // REMOVE_SENT ends in the same call; the separate case keeps an expected state out of the
    // "Invalid state" message. A new state that should end idle or complete must be added above,
    // or it is removed here.
    default:
      dprintfx(D_ALWAYS, "VERIFY_JOB::cancel_requeue: Invalid state %d for step %s. Calling purgeRemove.\n", code,
               stepId());
      daemon_->purgeRemove(step_, index_);
      break;
  }
}

// ---- StartdPreempt 95, StartdResume 96 ----

StartdPreemptOutboundTransaction::StartdPreemptOutboundTransaction(ScheddStep* step, int index)
    : OutboundStepTransAction(vd::kCmdJobPreempt, SOCK_TYPE_STREAM, step), index_(index) {}

// Sends the id and reads no ack, so status_ can report only a failed send. Whether the Startd
// really preempted the step is not learned in this exchange.
void StartdPreemptOutboundTransaction::do_command() {
  const char* name = nameOf(machineAt(index_));
  dprintfx(D_SCHEDD, "PREEMPT_JOB: Step %s enqueued to Startd on %s.\n", stepId(), name);
  stream_->encode();
  string id(stepId());
  if (!stream_->route(id)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "PREEMPT_JOB: Step %s cannot send id to %s.  errno = %d.\n", stepId(), name, errno);
    return;
  }
  if (!stream_->endofrecord(1)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "PREEMPT_JOB: Cannot send endofrecord to %s. errno = %d.\n", name, errno);
  }
}

ExtendWallClockLimitsOutboundTransaction::ExtendWallClockLimitsOutboundTransaction(ScheddStep* step,
                                                                                   long long seconds, int hard,
                                                                                   int soft, const string& machine)
    : OutboundStepTransAction(vd::kCmdJobModify, SOCK_TYPE_STREAM, step),
      seconds_(seconds),
      hard_(hard),
      soft_(soft),
      machine_name_(machine) {}

// Sends one record in a fixed order: id, seconds, hard, soft. Both ends must agree on it, since
// XDR carries no field names or types. A failure part way returns before endofrecord, so an
// incomplete record is not closed. No ack is read.
void ExtendWallClockLimitsOutboundTransaction::do_command() {
  const char* name = machine_name_.c_str();
  dprintfx(D_SCHEDD, "EXTEND_WALLCLOCK_LIMIT: Step %s enqueued to Startd on %s.\n", stepId(), name);
  stream_->encode();
  string id(stepId());
  if (!stream_->route(id)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send id to %s.  errno = %d.\n", stepId(), name, errno);
    return;
  }
  dprintfx(D_SCHEDD, "EXTEND_WALLCLOCK_LIMIT: inc_sec %lld enqueued to Startd on %s.\n", seconds_, name);
  // XDR routines work in both directions and so take an address. While encoding they only read the
  // value, so the members are unchanged and a second run sends the same numbers.
  if (!vd_linux_xdr_int64_t(stream_->xdrs(), &seconds_)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_sec to %s.  errno = %d.\n", stepId(), name,
             errno);
    return;
  }
  dprintfx(D_SCHEDD, "EXTEND_WALLCLOCK_LIMIT: inc_hard %d enqueued to Startd on %s.\n", hard_, name);
  if (!xdr_int(stream_->xdrs(), &hard_)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_hard to %s.  errno = %d.\n", stepId(), name,
             errno);
    return;
  }
  dprintfx(D_SCHEDD, "EXTEND_WALLCLOCK_LIMIT: inc_soft %d enqueued to Startd on %s.\n", soft_, name);
  if (!xdr_int(stream_->xdrs(), &soft_)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_soft to %s.  errno = %d.\n", stepId(), name,
             errno);
    return;
  }
  if (!stream_->endofrecord(1)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot send endofrecord to %s. errno = %d.\n", name, errno);
  }
}

StartdResumeOutboundTransaction::StartdResumeOutboundTransaction(ScheddStep* step, int index)
    : OutboundStepTransAction(vd::kCmdJobResume, SOCK_TYPE_STREAM, step), index_(index) {}

// The counterpart of the preempt order with the same exchange: id, end of record, no ack. The
// command code given to the base is what tells the Startd the two apart.
void StartdResumeOutboundTransaction::do_command() {
  const char* name = nameOf(machineAt(index_));
  dprintfx(D_SCHEDD, "RESUME_JOB: Step %s enqueued to Startd on %s.\n", stepId(), name);
  stream_->encode();
  string id(stepId());
  if (!stream_->route(id)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "RESUME_JOB: Step %s cannot send id to %s.  errno = %d.\n", stepId(), name, errno);
    return;
  }
  if (!stream_->endofrecord(1)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "RESUME_JOB: Cannot send endofrecord to %s. errno = %d.\n", name, errno);
  }
}

// ---- RmStartdFiles 17 ----

RmStartdFilesOutboundTransaction::RmStartdFilesOutboundTransaction(ScheddStep* step)
    : OutboundStepTransAction(vd::kCmdRmStartdFiles, SOCK_TYPE_STREAM, step) {}

// Success means only that the record was sent; no ack is read, so a Startd that fails to delete
// the files is not noticed here.
void RmStartdFilesOutboundTransaction::do_command() {
  dprintfx(D_SCHEDD, "REMOVE_STARTD_FILES: Step %s sending transaction to Startd on %s.\n", stepId(), targetName());
  stream_->encode();
  string id(stepId());
  if (!stream_->route(id)) {
    dprintfx(D_ALWAYS, "REMOVE_STARTD_FILES: Step %s cannot send id to %s. errno = %d.\n", stepId(), targetName(),
             errno);
    status_ = 0;
    return;
  }
  if (!stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS, "REMOVE_STARTD_FILES: Step %s cannot send transaction to %s. errno = %d.\n", stepId(),
             targetName(), errno);
    status_ = 0;
    return;
  }
  dprintfx(D_SCHEDD, "REMOVE_STARTD_FILES: Step %s successfully sent transaction to Startd on %s.\n", stepId(),
           targetName());
}

// Giving up only logs. Unlike the other orders with a retry count, it makes no daemon call, so
// files left on a machine do not change the step's state.
int RmStartdFilesOutboundTransaction::reInit(int) {
  if (retry_.again()) return 1;
  dprintfx(D_ALWAYS,
           "Tried to send \"remove startd files\" transaction for step %1$s to Startd on %2$s %3$d times. Giving up.\n",
           stepId(), targetName(), retry_.made());
  return 0;
}
