// Orders from the central manager's negotiator: start, flags, priority,
// remove, not run, preempt and resume. Each reads its request from the
// stream, finds the step, changes it under the step lock, answers, and
// queues what follows: start, preempt and resume orders to the step's
// machines, reports to the negotiator. A step this daemon does not hold
// is reported removed (8 with dispatch time 0).
#include <string.h>
#include <time.h>

#include "schedd/lm_daemon.h"
#include "schedd/schedd_step.h"
#include "schedd/step_transactions.h"
#include "vdapi/base/times.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/road_mark.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/lock_trace.h"

namespace {

const char* const kStepLock = "ScheddStep lock";

// The job's API flag marks an interactive step. A step without a job counts as batch. The step
// itself is used unchecked, so a caller must first make sure that s->step() is not null.
bool interactive(ScheddStep* s) {
  Job* j = s->step()->job();
  return j && j->apiFlag() == 1;
}

// A time of 0 means that no dispatch is recorded and is logged as UNKNOWN; buf is left unwritten
// in that case.
const char* timeText(char* buf, int t) { return t == 0 ? "UNKNOWN" : NLS_Time_r(buf, t); }

bool readString(VdStream& s, string& out) { return s.route(out) != 0; }
bool readInt(VdStream& s, int& v) { return xdr_int(s.xdrs(), &v) != 0; }

// The step and its lock for the length of an order.
class LockedStep {
 public:
  // Finds the step by id and waits for its write lock. If the step is not found, nothing is locked
  // and get() gives null, so every order has to test get() before it uses the step.
  LockedStep(LmDaemon* d, const string& id, const char* findName, const char* lockName, const char* relName)
      : rel_name_(relName), lock_name_(lockName) {
    s_ = d->findStep(id, findName);
    if (s_) vd::valueLock(s_->stepLock, vd::LockMode::kWrite, lock_name_, kStepLock);
  }
  ~LockedStep() { release(); }
  // The lock lives inside the ScheddStep, so it is given up before the reference that keeps the
  // object alive. Clearing s_ makes a second call harmless: an order may release early, and the
  // destructor then does nothing. After an early release the caller's own ScheddStep pointer must
  // not be used again.
  void release() {
    if (!s_) return;
    vd::valueUnlock(s_->stepLock, lock_name_, kStepLock);
    s_->rel_stepRef(rel_name_);
    s_ = nullptr;
  }
  ScheddStep* get() const { return s_; }

 private:
  ScheddStep* s_ = nullptr;
  const char* rel_name_;
  const char* lock_name_;
};

// The store of an order: the caller logs a failure in its own words.
int storeQuiet(LmDaemon* d, Step* step, const char* fn) {
  // A negative result means that the step was not stored; runStepValueOrder then undoes its
  // change.
  return d->queueDoor().withJobQueue(fn, [&](JobQueue& q) { return q.update(*step); });
}

}  // namespace

// ---- JobStart 3 ----

void LmDaemon::jobStartCommand(VdStream& stream) {
  static const char* const kFn = "void LmDaemon::jobStartCommand(VdStream&)";
  string id;
  stream.decode();
  if (!readString(stream, id)) {
    dprintfx(D_ALWAYS, "JOB_START: Cannot receive step id from CM.\n");
    return;
  }
  dprintfx(D_ALWAYS, "JOB_START: Step id %s received from CM.\n", id.c_str());
  vd::roadMark("schedd-jobstart", id.c_str());
  stream.setRouteWord(0x32000003);
  LockedStep held(this, id, "jobStartCommand->findStep", "LmDaemon::jobStartCommand", kFn);
  ScheddStep* s = held.get();
  // These two stay null and -1 unless the step is Idle and not marked to move. A refused order
  // does not return at once: its step record still follows on the stream and has to be read before
  // the -1 answer can go out.
  Step* target = nullptr;
  int result = -1;
  if (!s || !s->step()) {
    dprintfx(D_ALWAYS, "JOB_START:  Step %s cannot be found in Schedd.\n", id.c_str());
    tellCMMissingStep(id);
  } else if (s->step()->state() == STATE_IDLE && (s->step()->flags() & MOVE_JOB_HOLD) == 0) {
    target = s->step();
    result = 1;
  } else {
    // A step marked to move never starts here: the central manager may
    // have given up its move hold while the job is on its way. The reset
    // gives it the marked word back.
    if (s->step()->state() == STATE_IDLE) {
      dprintfx(D_ALWAYS, "JOB_START:  CM sent start order for Step %s, which is being moved to another cluster.\n",
               id.c_str());
    } else {
      dprintfx(D_ALWAYS, "JOB_START:  CM sent start order for Step %s whose state is %s.\n", id.c_str(),
               s->step()->stateName());
    }
    dprintfx(D_ALWAYS, "JOB_START:  ScheddReset is being sent to CM.\n");
    resetCM();
  }
  // With a target, the record is decoded straight into the step the daemon holds, which is why the
  // step lock is already taken. Without one, the decoder may hand back an object of its own
  // through e; nobody else owns it, so each early return frees it when it differs from target.
  Element* e = target;
  int decoded = Element::route_decode(stream, e);
  // A step record that names another step would change the key it is
  // filed under in the step tree: refuse it as a bad record.
  if (decoded && target && target->id() != id) {
    dprintfx(D_ALWAYS, "JOB_START: Step record for %s names step %s; refused.\n", id.c_str(), target->id().c_str());
    // The decode has already overwritten the id in the held step, so the right one is put back
    // before the record is treated as unreadable.
    target->setId(id);
    decoded = 0;
  }
  if (!decoded) {
    dprintfx(D_ALWAYS, "JOB_START: Cannot receive step from CM.\n");
    // A decode that failed part way may have left pieces of the new dispatch in the held step;
    // they are dropped so that the step does not keep half a machine list.
    if (target) target->removeDispatchData();
    if (e && e != target) vd::freeElement(e);
    return;
  }
  stream.skiprecord();
  if (result == -1) {
    vd::sendAck(stream, -1);
    if (e && e != target) vd::freeElement(e);
    return;
  }
  // From here on target and s are both set, because result is 1 only on the path that found a step
  // ready to start.
  Step* step = target;
  // An interactive step skips this check of its machine list. For a batch step a failed check is
  // answered twice: the -1 ack ends this exchange, and the queued rejection reports the step
  // itself.
  if (!interactive(s) && !step->verifyMasterMachine()) {
    // The daemon stays up: a bad list refuses this dispatch only.
    dprintfx(D_ALWAYS, "STEP(%s) MACHINELIST IS CORRUPTED! REJECTED.\n", id.c_str());
    step->displayMachineList();
    step->displayAssignedMachines();
    step->removeDispatchData();
    vd::sendAck(stream, -1);
    tellCM(s, STATE_REJECTED);
    return;
  }
  int count = step->machineList().count();
  char buf[kNlsTimeSize];
  dprintfx(D_ALWAYS, "JOB_START: Step %s on (%d) servers:\n", id.c_str(), count);
  dprintfx(D_ALWAYS, "JOB_START: Step %s was dispatched at %s.\n", id.c_str(), timeText(buf, step->dispatchTime()));
  // Any drain state other than 0 refuses the dispatch, although the step record was good. A batch
  // step is reported rejected to the central manager; an interactive one goes to Not Run and its
  // API client is told instead.
  if (drain_state_.load() != 0) {
    dprintfx(D_ALWAYS, "JOB_START: Step %s rejected. Schedd flushed or drained.\n", id.c_str());
    vd::sendAck(stream, -1);
    dprintfx(D_FULLDEBUG, "JOB_START: Removing dispatch data for Step %s.\n", id.c_str());
    step->removeDispatchData();
    if (interactive(s)) {
      requeueStep(s, STATE_NOT_RUN);
      tellAPI(s);
    } else {
      tellCM(s, STATE_REJECTED);
    }
    return;
  }
  // The list is made after the decode, which brought the new machines, and before the loop at the
  // end, which fetches each one with s->machine(i).
  s->createMachineList();
  step->buildSwitchTable();
  step->displaySwitchTable();
  // Either exit is enough: with only JOB_USER_EPILOG configured the value is 1, with neither it is
  // 0.
  step->setUeExitsConfigured(param("JOB_USER_PROLOG").length() > 0 || param("JOB_USER_EPILOG").length() > 0 ? 1 : 0);
  // The result steers the rest of the order and is also the ack value: 1 lets the pending report
  // go out, and a negative value ends the order before any start order is queued.
  int r = markStepPending(s, count);
  vd::roadMark("schedd-pending-stored", id.c_str());
  bool noAllocate = (step->flags() & NO_ALLOCATE) != 0;
  // The 114 goes before any start order, under the step lock: an 11 or
  // 12 of this dispatch always follows it on the negotiator queue.
  if (r == 1 && !noAllocate) tellCM(s, STATE_PENDING);
  // A lost ack is only logged. The step is already marked pending, so the start orders still go
  // out.
  if (!vd::sendAck(stream, r)) dprintfx(D_ALWAYS, "JOB_START: Error sending ack to CM for step %s.\n", id.c_str());
  if (r < 0) return;
  // A NO_ALLOCATE step gets neither the pending report nor start orders for its machines.
  // doJobRemoveCommand makes the same call to tellISS when such an interactive step is removed.
  if (noAllocate) {
    dprintfx(D_SCHEDD, "JOB_START: Step %s starting remove for NO_ALLOCATE job.\n", id.c_str());
    if (interactive(s)) tellISS(s);
    return;
  }
  // One order goes to each machine, with i telling the transaction which one it serves. A machine
  // that cannot be resolved or queued is logged and passed over, and the others still get their
  // orders. With count 3 and no machine at index 1, orders 0 and 2 are queued.
  for (int i = 0; i < count; i++) {
    VdMachine* m = s->machine(i);
    if (!m) {
      dprintfx(D_ALWAYS, "JOB_START: Step %s unable to queue job start to %s.\n", id.c_str(), "");
      continue;
    }
    JobStartOutboundTransaction* t = new JobStartOutboundTransaction(s, this, i);
    // This reference keeps the transaction alive through the queueing and the logging, whatever
    // the queue does with its own; rel_ref below gives it back, also when queueing failed.
    t->get_ref(kFn);
    // Set before the order is queued, because the queue may act on it from another thread as soon
    // as it has it.
    s->orderFlags(i) |= SORDER_START;
    if (!queueStepOrder(t, m)) {
      dprintfx(D_ALWAYS, "JOB_START: Step %s unable to queue job start to %s.\n", id.c_str(), m->name().c_str());
    }
    t->rel_ref(kFn);
  }
}

// ---- JobFlags 4 and JobPrio 5 ----

namespace {

// What differs between the two orders that set one number of a step:
// the words of their log lines and the change with its undo.
struct StepValueOrder {
  const char* fn;
  const char* findName;
  const char* lockName;
  const char* tag;          // the lines' prefix
  const char* noun;         // what the value is
  const char* removedName;  // how the missing-step line names the report
  // Sets the value and gives back the old one for `undo`.
  int (*apply)(LmDaemon&, ScheddStep*, int value);
  // Runs under the same hold of the step lock as apply, so no other order can have changed the
  // value in between.
  void (*undo)(LmDaemon&, ScheddStep*, int old);
  // Logs the failed store of `value`.
  void (*storeFailed)(const string& id, int value, int err, const char* why);
};

// Reads the step id and the value, changes the step under its lock and
// stores it (a failed store puts the old value back), and answers 1 to any
// well-formed order. A step not held is reported removed; a final one is
// told final again and left alone.
void runStepValueOrder(LmDaemon& d, VdStream& stream, const StepValueOrder& o) {
  string id;
  int value = 0;
  stream.decode();
  if (!readString(stream, id)) {
    dprintfx(D_ALWAYS, "%s: Cannot receive stepid from CM.\n", o.tag);
    return;
  }
  if (!readInt(stream, value)) {
    dprintfx(D_ALWAYS, "%s: Step %s cannot receive %s from CM.\n", o.tag, id.c_str(), o.noun);
    return;
  }
  stream.skiprecord();
  dprintfx(D_SCHEDD, "%s: Step %s new %s %d.\n", o.tag, id.c_str(), o.noun, value);
  {
    // The inner block ends the hold on the step before the ack is written, so a slow connection to
    // the central manager does not keep the step locked.
    LockedStep held(&d, id, o.findName, o.lockName, o.fn);
    ScheddStep* s = held.get();
    if (!s || !s->step()) {
      dprintfx(D_ALWAYS, "%s: Cannot find step %s. Sending %s to CM.\n", o.tag, id.c_str(), o.removedName);
      held.release();
      d.tellCMMissingStep(id);
    } else {
      Step* step = s->step();
      int state = step->state();
      // The report is STATE_REMOVED for all three states, so a Completed step is also told as
      // removed here. The new value is neither applied nor stored.
      if (state == STATE_REMOVED || state == STATE_COMPLETED || state == STATE_REMOVE_PENDING) {
        dprintfx(D_ALWAYS, "%s: Step %s is REMOVED or COMPLETED.\n", o.tag, id.c_str());
        d.tellCM(s, STATE_REMOVED);
      } else {
        int old = o.apply(d, s, value);
        // Memory is changed first and the store second. For example, if the priority goes from 50
        // to 80 and the store fails, undo puts 50 back, so the step in memory agrees with the one
        // on disk.
        if (storeQuiet(&d, step, o.fn) < 0) {
          // Saved at once, since strerror_r and the logging may change errno.
          int err = errno;
          char buf[128];
          o.storeFailed(id, value, err, strerror_r(err, buf, sizeof buf));
          o.undo(d, s, old);
        }
      }
    }
  }
  if (!vd::sendAck(stream, 1)) dprintfx(D_ALWAYS, "%s: Error sending ack to CM for step %s.\n", o.tag, id.c_str());
}

// The initializers are matched to the fields of StepValueOrder by position, so a field added or
// moved there must be added or moved in both tables. The lambdas must not capture anything, or
// they would no longer convert to plain function pointers.
const StepValueOrder kJobFlagsOrder = {
    "void LmDaemon::jobFlagsCommand(VdStream&)",
    "jobFlagsCommand->findStep",
    "LmDaemon::jobFlagsCommand",
    "JOB_FLAGS",
    "flags",
    "REMOVED",
    [](LmDaemon& d, ScheddStep* s, int flags) {
      // Read before requeueStepFlags replaces it. Both the change and its undo go through
      // requeueStepFlags rather than setting the flags on the step directly.
      int old = static_cast<int>(s->step()->flags());
      d.requeueStepFlags(s, flags);
      return old;
    },
    [](LmDaemon& d, ScheddStep* s, int old) { d.requeueStepFlags(s, old); },
    [](const string& id, int, int err, const char* why) {
      dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot store new flags. errno = %d (%s)\n", id.c_str(), err, why);
    },
};

const StepValueOrder kJobPrioOrder = {
    "void LmDaemon::jobPrioCommand(VdStream&)",
    "jobPrioCommand->findStep",
    "LmDaemon::jobPrioCommand",
    "PRIO",
    "priority",
    "Step::STATE_REMOVED",
    [](LmDaemon&, ScheddStep* s, int prio) {
      int old = s->step()->prio();
      s->step()->setPrio(prio);
      return old;
    },
    [](LmDaemon&, ScheddStep* s, int old) { s->step()->setPrio(old); },
    [](const string& id, int prio, int err, const char* why) {
      dprintfx(D_ALWAYS, "PRIO: %s can not store new priority of %d. errno = %d (%s)\n", id.c_str(), prio, err, why);
    },
};

}  // namespace

void LmDaemon::jobFlagsCommand(VdStream& stream) { runStepValueOrder(*this, stream, kJobFlagsOrder); }

void LmDaemon::jobPrioCommand(VdStream& stream) { runStepValueOrder(*this, stream, kJobPrioOrder); }

// ---- JobRemove 6 ----

void LmDaemon::jobRemoveCommand(VdStream& stream) {
  static const char* const kFn = "void LmDaemon::jobRemoveCommand(VdStream&)";
  string id, user;
  stream.decode();
  // Unlike the flags, priority, preempt and resume orders, an unreadable remove request is
  // answered with -1 instead of being dropped in silence.
  if (!readString(stream, id)) {
    dprintfx(D_ALWAYS, "REMOVE_STEP: Error receiving step id from CM.\n");
    vd::sendAck(stream, -1);
    return;
  }
  if (!readString(stream, user)) {
    dprintfx(D_ALWAYS, "REMOVE_STEP: Error receiving user name from CM.\n");
    vd::sendAck(stream, -1);
    return;
  }
  stream.skiprecord();
  if (id.length() == 0) {
    dprintfx(D_FULLDEBUG, "REMOVE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
    vd::sendAck(stream, -1);
    return;
  }
  dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s queueing remove.\n", id.c_str());
  LockedStep held(this, id, "jobRemoveCommand->findStep", "LmDaemon::jobRemoveCommand", kFn);
  ScheddStep* s = held.get();
  if (!s || !s->step()) {
    dprintfx(D_SCHEDD, "REMOVE_STEP: No ScheddStep found for step %s.\n", id.c_str());
    dprintfx(D_SCHEDD, "REMOVE_STEP: Assuming step %s already removed.\n", id.c_str());
    // A step that is already gone is what the order wanted, so it is acknowledged with 1. The
    // removed report then lets the central manager drop its own record.
    held.release();
    vd::sendAck(stream, 1);
    tellCMMissingStep(id);
    return;
  }
  // The note is written before the removal starts, so that the step already carries the reason
  // when removeStep handles it.
  noteCancel(s, user);
  doJobRemoveCommand(s);
  held.release();
  vd::sendAck(stream, 1);
}

// Needs the step lock and a step that is not null. An interactive step gets a full sentence with
// the user and the time, even if the user name is empty. A batch step gets the bare name: for user
// "ann" the message simply grows by "ann", and with an empty name it stays as it was.
void LmDaemon::noteCancel(ScheddStep* s, const string& user) {
  Step* step = s->step();
  if (interactive(s)) {
    char when[64];
    time_t now = time(nullptr);
    // ctime_r needs at least 26 bytes and ends its text with a newline of its own.
    ctime_r(&now, when);
    string text;
    dprintfToBuf(text, D_NLS | D_NOHEADER, 20, 47, "The job step was cancelled by %s at: %s\n", user.c_str(), when);
    dprintfx(D_MUSTER, "(MUSTER) %s: %s", "void LmDaemon::noteCancel(ScheddStep*, const string&)", text.c_str());
    step->message() += text;
  } else if (user.length() > 0) {
    step->message() += user;
  } else {
    dprintfx(D_SCHEDD, "REMOVE_STEP: No user name stored for cancelled step %s.\n", s->id().c_str());
  }
}

// The caller holds the step lock. A repeated remove finds one of the final or removing states and
// changes nothing, so it does not start a second removal; jobRemoveCommand still answers it with
// 1.
void LmDaemon::doJobRemoveCommand(ScheddStep* s) {
  Step* step = s->step();
  dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s starting remove.\n", s->id().c_str());
  int state = step->state();
  if (state == STATE_COMPLETED || state == STATE_REMOVED || state == STATE_REMOVE_PENDING || state == STATE_NOT_RUN) {
    dprintfx(D_SCHEDD, "REMOVE_STEP: Cannot remove step %s, remove already in progress.\n", s->id().c_str());
    return;
  }
  if (interactive(s) && (step->flags() & NO_ALLOCATE)) tellISS(s);
  // Only a step that is not Running gets this mark; a Running one goes to removeStep without it.
  if (state != STATE_RUNNING) s->setFlag(SSTEP_REMOVING);
  removeStep(s);
}

// ---- JobNotRun 65 ----

void LmDaemon::jobNotrunCommand(VdStream& stream) {
  static const char* const kFn = "void LmDaemon::jobNotrunCommand(VdStream&)";
  string id, messages;
  stream.decode();
  if (!readString(stream, id)) {
    dprintfx(D_ALWAYS, "NOT_RUN: Cannot receive stepid from CM.\n");
    vd::sendAck(stream, -1);
    return;
  }
  if (!readString(stream, messages)) {
    dprintfx(D_ALWAYS, "NOT_RUN: Cannot receive messages from CM.\n");
    vd::sendAck(stream, -1);
    return;
  }
  stream.skiprecord();
  dprintfx(D_FULLDEBUG, "NOT_RUN: Received messages: %s", messages.c_str());
  dprintfx(D_SCHEDD, "NOT_RUN: Marking step %s \"not runnable\".\n", id.c_str());
  {
    // The block releases the step before the ack is sent, as the other orders do.
    LockedStep held(this, id, kFn, "LmDaemon::jobNotrunCommand", kFn);
    ScheddStep* s = held.get();
    if (s && s->step()) {
      Step* step = s->step();
      step->setCompletionCode(1002);
      step->message() += messages;
      s->setFlag(SSTEP_NOT_TO_RUN);
      // An interactive step is put in Not Run and its start time is cleared before its API client
      // hears of it. A batch step has no client waiting, so it goes through completeStep with Not
      // Run as its end state.
      if (interactive(s)) {
        dprintfx(D_SCHEDD, "NOT_RUN: Forwarding NOTRUN to API.\n");
        requeueStep(s, STATE_NOT_RUN);
        step->setStartTime(0);
        tellAPI(s);
      } else {
        completeStep(s, STATE_NOT_RUN);
      }
    }
  }
  vd::sendAck(stream, 1);
}

// ---- JobPreempt 95 and JobResume 96 ----

namespace {

// Shared by preempt and resume: these steps either have not started or are already on their way
// out. Every other state is let through by the default, so a new state that must refuse these
// orders has to be added here.
bool cannotPreemptOrResume(int state) {
  switch (state) {
    case STATE_IDLE:
    case STATE_VACATE_PENDING:
    case STATE_COMPLETE_PENDING:
    case STATE_COMPLETED:
    case STATE_REMOVE_PENDING:
    case STATE_REMOVED:
      return true;
    default:
      return false;
  }
}

}  // namespace

void LmDaemon::jobPreemptCommand(VdStream& stream) {
  static const char* const kFn = "void LmDaemon::jobPreemptCommand(VdStream&)";
  dprintfx(D_SCHEDD, "PREEMPT command received.\n");
  string id, by;
  stream.decode();
  if (!readString(stream, id)) {
    dprintfx(D_ALWAYS, "PREEMPT: Cannot receive stepid from CM.\n");
    return;
  }
  if (!readString(stream, by)) {
    dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive preempting step id from CM.\n", id.c_str());
    return;
  }
  stream.skiprecord();
  // The ack goes out before the step is even looked up, so 1 means only that the order was read. A
  // missing step is told later through the negotiator queue, and a step in the wrong state is only
  // logged.
  if (!vd::sendAck(stream, 1)) dprintfx(D_ALWAYS, "PREEMPT: Error sending ack to CM for step %s.\n", id.c_str());
  dprintfx(D_SCHEDD, "Got PREEMPT command for step %s, preempting step %s.\n", id.c_str(), by.c_str());
  LockedStep held(this, id, "jobPreemptCommand->findStep", "LmDaemon::jobPreemptCommand", kFn);
  ScheddStep* s = held.get();
  if (!s || !s->step()) {
    dprintfx(D_ALWAYS, "PREEMPT: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", id.c_str());
    held.release();
    tellCMMissingStep(id);
    return;
  }
  Step* step = s->step();
  if (cannotPreemptOrResume(step->state())) {
    dprintfx(D_SCHEDD, "PREEMPT: Step %s not running.  Unable to preempt.\n", id.c_str());
    return;
  }
  // The state changes before any machine gets its order, so an answer from a fast machine finds
  // the step already in Preempt Pending. The step lock is held until the end of the method.
  requeueStep(s, STATE_PREEMPT_PENDING);
  int n = step->machineList().count();
  for (int i = 0; i < n; i++) {
    VdMachine* m = s->machine(i);
    if (!m) {
      dprintfx(D_ALWAYS, "PREEMPT: Step %s unable to queue preempt order to %s.\n", id.c_str(), "");
      continue;
    }
    StartdPreemptOutboundTransaction* t = new StartdPreemptOutboundTransaction(s, i);
    t->get_ref(kFn);
    queueStepOrder(t, m);
    t->rel_ref(kFn);
  }
  // Kept with the step so that the record names the step it gave way to; the resume order clears
  // it again. storeStep comes last so that it writes the id too.
  step->preemptingId() = by;
  storeStep(step, kFn);
}

void LmDaemon::jobResumeCommand(VdStream& stream) {
  static const char* const kFn = "void LmDaemon::jobResumeCommand(VdStream&)";
  dprintfx(D_SCHEDD, "RESUME command received.\n");
  string id;
  stream.decode();
  if (!readString(stream, id)) {
    dprintfx(D_ALWAYS, "RESUME: Cannot receive stepid from CM.\n");
    return;
  }
  stream.skiprecord();
  if (!vd::sendAck(stream, 1)) dprintfx(D_ALWAYS, "RESUME: Error sending ack to CM for step %s.\n", id.c_str());
  dprintfx(D_SCHEDD, "Got RESUME command for step %s.\n", id.c_str());
  LockedStep held(this, id, "jobResumeCommand->findStep", "LmDaemon::jobResumeCommand", kFn);
  ScheddStep* s = held.get();
  if (!s || !s->step()) {
    dprintfx(D_ALWAYS, "RESUME: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", id.c_str());
    held.release();
    tellCMMissingStep(id);
    return;
  }
  Step* step = s->step();
  if (cannotPreemptOrResume(step->state())) {
    dprintfx(D_SCHEDD, "RESUME: Step %s not running or preempted.  Unable to resume.\n", id.c_str());
    return;
  }
  // As with preempt, the pending state is set first. tellCM later compares the previous state with
  // STATE_RESUME_PENDING to tell a resumed step from a started one.
  requeueStep(s, STATE_RESUME_PENDING);
  int n = step->machineList().count();
  for (int i = 0; i < n; i++) {
    VdMachine* m = s->machine(i);
    if (!m) {
      dprintfx(D_ALWAYS, "RESUME: Step %s unable to queue resume order to %s.\n", id.c_str(), "");
      continue;
    }
    StartdResumeOutboundTransaction* t = new StartdResumeOutboundTransaction(s, i);
    t->get_ref(kFn);
    queueStepOrder(t, m);
    t->rel_ref(kFn);
  }
  // The step no longer gives way to another one; the cleared id is stored with the rest of the
  // step.
  step->preemptingId() = string("");
  storeStep(step, kFn);
}
