// Orders, signals to the step's children, termination and the exit timer.
#include <signal.h>

#include "starter/job_mgr.h"
#include "starter/starter.h"
#include "starter/starter_process.h"
#include "starter/status_mgr.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/task_instance.h"

namespace {

// The ignore line of an order on a terminated step; true when ignored.
bool ignoredWhenTerminated(StatusMgr* sm, const char* order) {
  Status* s = sm->statusRec();
  // A missing status record counts as not terminated, so the order is carried out.
  if (!s || !s->isTerminated()) return false;
  dprintfx(D_STARTER, "%s %s order is being ignored, step is already in a terminated state (%s).\n", Starter::step_id,
           order, s->stateName());
  return true;
}

}  // namespace

// The pattern of the ending orders: ignore a terminated step, record the final state with its
// message, then end the processes. The state comes first because terminateStep may run the
// clean-up and start the epilogs before it returns.
void JobMgr::vacateOrder() {
  if (ignoredWhenTerminated(status_mgr_, "Vacate")) return;
  string msg;
  dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 1, "%s: Received vacate order, step will be terminated.\n",
               program_name_);
  status_mgr_->stepTerminated(msg, 15);
  terminateStep(15);
}

void JobMgr::removeOrder() {
  if (ignoredWhenTerminated(status_mgr_, "Remove")) return;
  string msg;
  dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 2, "%s: Received remove order, step will be terminated.\n",
               program_name_);
  status_mgr_->stepTerminated(msg, 13);
  terminateStep(15);
}

// Differs from removeOrder in the recorded code, 12 instead of 13; the processes get the same
// signal.
void JobMgr::rejectOrder() {
  if (ignoredWhenTerminated(status_mgr_, "Reject")) return;
  string msg;
  dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 3, "%s: Received reject order, step will be terminated.\n",
               program_name_);
  status_mgr_->stepTerminated(msg, 12);
  terminateStep(15);
}

// Records the same code as removeOrder but sends signal 3 instead of 15.
void JobMgr::killOrder() {
  if (ignoredWhenTerminated(status_mgr_, "Kill")) return;
  string msg;
  dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 5, "%s: Received kill order, step will be terminated.\n",
               program_name_);
  status_mgr_->stepTerminated(msg, 13);
  terminateStep(3);
}

// Logs the order before the state test, so its arrival shows even when it is ignored. No message
// is passed with code 11.
void JobMgr::completeOrder() {
  dprintfx(D_ALWAYS, "%s Received complete job order.\n", Starter::step_id);
  if (ignoredWhenTerminated(status_mgr_, "Complete")) return;
  status_mgr_->stepTerminated(11);
  terminateStep(15);
}

// Takes one of three ways: a step that cannot checkpoint is ended at once, one that can is
// checkpointed and flushed, and one already checkpointing is only marked to be vacated afterwards.
void JobMgr::flushOrder() {
  CkptParms order;
  if (ignoredWhenTerminated(status_mgr_, "Flush")) return;
  if (step_->checkpointing() == 0) {
    if (stepVars().checkpoint() == CKPT_NO) {
      string msg;
      dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 4, "%s: Received flush order, step will be terminated.\n",
                   program_name_);
      status_mgr_->stepTerminated(msg, 15);
      terminateStep(15);
      return;
    }
    dprintfx(D_ALWAYS, "%s Flush order received, step will be checkpointed and then terminated.\n", Starter::step_id);
    order.setCkptType(CkptParms::CKPT_AND_FLUSH);
    // order lives on this stack frame, so the pointer is good only until this method returns.
    ckptOrder(&order);
    return;
  }
  // No second checkpoint is started; the flag leaves the flush to the end of the running one.
  status_mgr_->setFlushAfterCkpt(1);
  dprintfx(D_ALWAYS,
           "%s Flush order received but checkpoint is already in progress, step will be vacated after checkpoint "
           "completes.\n",
           Starter::step_id);
}

// suspended_ and preempted_ are independent reasons to hold the processes, which may run only when
// both are clear. Each order changes its own flag and sends a signal only if the other reason does
// not already hold them.
void JobMgr::suspendOrder() {
  dprintfx(D_ALWAYS, "%s Received suspend order.\n", Starter::step_id);
  if (ignoredWhenTerminated(status_mgr_, "Suspend")) return;
  // Set before any signal goes out, and also with no live process, because addProcess reads it to
  // stop children that start later.
  suspended_ = true;
  if (preempted_) {
    dprintfx(D_STARTER, "%s The step is preempted: its processes are stopped already.\n", Starter::step_id);
  } else if (int live = liveProcessCount()) {
    dprintfx(D_STARTER, "%s Suspending step with active process count = %d.\n", Starter::step_id, live);
    signalStep(SIGSTOP);
  } else {
    Status* s = status_mgr_->statusRec();
    dprintfx(D_STARTER, "%s Suspending step with no active processes, state is %s.\n", Starter::step_id,
             s ? s->stateName() : "");
  }
  status_mgr_->stepSuspended();
}

// The flag is cleared even while the step is preempted, so that a later unpreemptOrder sends the
// SIGCONT this call leaves out.
void JobMgr::resumeOrder() {
  dprintfx(D_ALWAYS, "%s Received resume order.\n", Starter::step_id);
  if (ignoredWhenTerminated(status_mgr_, "Resume")) return;
  suspended_ = false;
  if (preempted_) {
    dprintfx(D_STARTER, "%s The step stays preempted: its processes stay stopped.\n", Starter::step_id);
  } else if (int live = liveProcessCount()) {
    dprintfx(D_STARTER, "%s Resuming step with active process count = %d.\n", Starter::step_id, live);
    signalStep(SIGCONT);
  } else {
    Status* s = status_mgr_->statusRec();
    dprintfx(D_STARTER, "%s Resuming step with no active processes, state is %s.\n", Starter::step_id,
             s ? s->stateName() : "");
  }
  status_mgr_->stepResumed();
}

void JobMgr::preemptOrder() {
  // An ended step is still reported Preempted, as before; only its
  // processes are left alone.
  Status* s = status_mgr_->statusRec();
  // Here a missing status record counts as ended, the reverse of ignoredWhenTerminated, so without
  // a record nothing is stopped.
  const bool ended = !s || s->isTerminated();
  // Processes already held by either flag get no second SIGSTOP.
  if (!ended && !preempted_ && !suspended_) {
    dprintfx(D_ALWAYS, "%s Preempted: the step's processes are stopped until the resume.\n", Starter::step_id);
    signalStep(SIGSTOP);
  }
  if (!ended) preempted_ = true;
  status_mgr_->stepPreempt();
}

// After suspend, preempt and unpreempt the processes are still stopped, since suspended_ is set;
// the resume that follows sends the one SIGCONT. The flag is cleared in both cases.
void JobMgr::unpreemptOrder() {
  if (preempted_ && !suspended_) {
    dprintfx(D_ALWAYS, "%s Resumed: the step's processes continue.\n", Starter::step_id);
    signalStep(SIGCONT);
  }
  preempted_ = false;
  status_mgr_->stepUnpreempt();
}

// With children listed this only sends signals and returns; their exit handlers carry the step to
// its end. With none listed no exit will follow, so the clean-up starts here. The count includes
// children whose start-up failed.
int JobMgr::terminateStep(int sig) {
  if (processes_.count() > 0) {
    dprintfx(D_STARTER, "%s Terminating step with active process count = %d.\n", Starter::step_id, processes_.count());
    terminateProcesses(sig);
    return 0;
  }
  Status* s = status_mgr_->statusRec();
  dprintfx(D_STARTER, "%s Terminating step with no active processes, state is %s.\n", Starter::step_id,
           s ? s->stateName() : "");
  return cleanupJob();
}

// Signals each child that is not a task directly and only counts the tasks, which terminateTasks
// then signals in one pass of its own.
void JobMgr::terminateProcesses(int sig) {
  int tasks = 0;
  UiLink<StarterProcess>* cursor = nullptr;
  while (StarterProcess* p = processes_.next(cursor)) {
    if (p->startupFailed()) continue;
    if (p->kind() == StarterProcess::kMasterTask || p->kind() == StarterProcess::kTask) {
      ++tasks;
      continue;
    }
    // SIGKILL cannot be caught, so the checkpoint program gets SIGINT instead, which it can
    // handle. Other signals pass unchanged.
    int s = p->kind() == StarterProcess::kCkptProgram && sig == SIGKILL ? SIGINT : sig;
    dprintfx(D_ALWAYS, "%s Sending signal %d to the %s process (%d).\n", Starter::step_id, s, p->name().c_str(),
             p->pid());
    p->signalProcessGroup(s);
    // The timer covers children that do not react to the signal: when it runs out, killStep
    // follows with SIGKILL.
    armExitTimer();
  }
  if (tasks > 0) {
    terminateTasks(sig);
    armExitTimer();
  }
}

int JobMgr::terminateTasks(int sig) {
  UiLink<StarterProcess>* cursor = nullptr;
  while (StarterProcess* p = processes_.next(cursor)) {
    if (p->startupFailed()) continue;
    if (p->kind() == StarterProcess::kMasterTask) {
      dprintfx(D_ALWAYS, "%s Sending signal %d to the master task process (%d).\n", Starter::step_id, sig, p->pid());
      p->signalProcessGroup(sig);
    } else if (p->kind() == StarterProcess::kTask) {
      // The cast holds because kTask was tested. A process without an instance is logged as task
      // -1.
      TaskInstance* i = static_cast<TaskProcess*>(p)->instance();
      dprintfx(D_ALWAYS, "%s Sending signal %d to task %d process (%d).\n", Starter::step_id, sig,
               i ? i->taskId() : -1, p->pid());
      p->signalProcessGroup(sig);
    }
  }
  return 0;
}

// Can be lower than processes_.count(): failed start-ups and children that have ended but are
// still listed are left out.
int JobMgr::liveProcessCount() {
  int live = 0;
  UiLink<StarterProcess>* cursor = nullptr;
  while (StarterProcess* p = processes_.next(cursor)) live += !p->startupFailed() && p->running() ? 1 : 0;
  return live;
}

void JobMgr::addProcess(StarterProcess* p) {
  // Listed before the test below, so that the signalStep of a later resume finds the child.
  processes_.insert_first(p);
  // A terminated step is exempt, since its epilogs must run even if a suspend or preempt flag is
  // still set.
  if ((!suspended_ && !preempted_) || stepTerminated()) return;
  // A child that starts while the step is suspended (its set-up went on
  // between children) waits for the resume like the others.
  dprintfx(D_ALWAYS, "%s The step is suspended: the %s process (%d) is stopped until the resume.\n",
           Starter::step_id, p->name().c_str(), p->pid());
  p->signalProcessGroup(SIGSTOP);
}

// A child that has been reaped but is still listed (its handler waits for
// its output) gets nothing: its pid may be another process's by now.
void JobMgr::signalStep(int sig) {
  UiLink<StarterProcess>* cursor = nullptr;
  while (StarterProcess* p = processes_.next(cursor)) {
    if (p->startupFailed() || !p->running()) continue;
    if (p->kind() == StarterProcess::kTask) {
      TaskInstance* i = static_cast<TaskProcess*>(p)->instance();
      dprintfx(D_ALWAYS, "%s Sending signal %d to task %d process (%d).\n", Starter::step_id, sig,
               i ? i->taskId() : -1, p->pid());
    } else {
      dprintfx(D_ALWAYS, "%s Sending signal %d to the %s process (%d).\n", Starter::step_id, sig, p->name().c_str(),
               p->pid());
    }
    p->signalProcessGroup(sig);
  }
}

// Reaches the running children except kTask processes, so besides the master task also a
// checkpoint program or an epilog.
void JobMgr::signalMaster(int sig) {
  UiLink<StarterProcess>* cursor = nullptr;
  while (StarterProcess* p = processes_.next(cursor)) {
    if (p->startupFailed() || !p->running() || p->kind() == StarterProcess::kTask) continue;
    dprintfx(D_ALWAYS, "%s Sending signal %d to the %s process (%d).\n", Starter::step_id, sig, p->name().c_str(),
             p->pid());
    p->signalProcessGroup(sig);
  }
}

void JobMgr::signalCkptStarter(int sig) {
  StarterProcess* p = findProcess(StarterProcess::kCkptProgram);
  if (!p) {
    dprintfx(D_ALWAYS,
             "%s Request to abort checkpoint operation is ignored, job step is not currently checkpointing.\n",
             Starter::step_id);
    return;
  }
  // Signals this one process and not its group, unlike the other signal methods.
  p->signalProcess(sig);
  dprintfx(D_ALWAYS, "%s Sending %d to checkpoint starter process (%d), to interrupt checkpoint.\n", Starter::step_id,
           sig, p->pid());
}

// The last stage of a termination. Going through terminateStep keeps the special case for the
// checkpoint program and, if no process is listed any more, runs the clean-up.
void JobMgr::killStep() {
  dprintfx(D_ALWAYS, "%s Timer waiting for all processes to terminated has expired.\n", Starter::step_id);
  terminateStep(SIGKILL);
}
