/*
 * Keeps the state of the step and its tasks on this machine and reports changes to the machine
 * daemon. The state lives in the step's own Status record, found by statusRec(); events from the
 * job manager change it through changeStepState() and changeTaskState(), and sendStatusStartd()
 * sends the step. Events that report note the old state first and send only if it changed. While
 * the step is preempted, new states collect in saved_state_ and return later. Flags that a
 * restarted starter needs are also written to the status file, which restore() reads. Checkpoint
 * events travel separately, as update records.
 */
#include "starter/status_mgr.h"

#include <signal.h>
#include <sys/resource.h>

#include <ctime>

#include "starter/environment.h"
#include "starter/final_status_file.h"
#include "starter/job_mgr.h"
#include "starter/outbound.h"
#include "starter/starter.h"
#include "starter/starter_process.h"
#include "starter/starter_status_tx.h"
#include "vdapi/base/names.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/ckpt_update_data.h"
#include "vdapi/model/node.h"
#include "vdapi/model/rusage.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/switch_table.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_instance.h"
#include "vdapi/model/task_vars.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/resolver.h"
#include "vdapi/proc/euid_switch.h"
#include "vdapi/proc/starter_paths.h"

namespace {

const char* programName() { return Starter::theStarter ? Starter::theStarter->baseName() : starterName; }

// These three split a wait status: the signal in the low seven bits, the core flag in the next,
// the exit code in the byte above. 256 is exit code 1 without a signal; 139 is signal 11 with the
// core flag, which is returned as 128 and not as 1.
int termSig(int status) { return status & 127; }
int coreFlag(int status) { return status & 128; }
int exitCode(int status) { return (status >> 8) & 255; }

// The configured program of a prolog or epilog (`key`), else the one the
// child ran.
std::string configuredProgram(const char* key, StarterProcess* process) {
  // The configured name wins even if the child ran under another path. With neither a setting nor
  // a process the result is empty.
  string configured = param(key);
  if (configured.length() != 0) return configured.c_str();
  return process ? process->program() : std::string();
}

// A task instance that has ended one way or another.
bool instanceTerminated(const TaskInstance* i) { return i && i->state() >= TaskInstance::ENDED; }

}  // namespace

StatusMgr::StatusMgr(Step* step, StatusFile* file, JobMgr* mgr) : step_(step), file_(file), mgr_(mgr) {}

// Visits the task instances of every node and task of the step, each level with a cursor of its
// own starting at null. Without a step f is not called.
template <class F>
void StatusMgr::forEachInstance(F f) {
  if (!step_) return;
  UiLink<Node>* nc = nullptr;
  while (Node* n = step_->nodes().list().next(nc)) {
    UiLink<Task>* tc = nullptr;
    while (Task* t = n->tasks().list().next(tc)) {
      UiLink<TaskInstance>* ic = nullptr;
      while (TaskInstance* i = t->instances().list().next(ic)) f(i);
    }
  }
}

// Finds the entry of the step's machine list that bears this host's name and remembers its Status,
// which belongs to the list. A miss is not remembered, so the next call searches again. Callers
// must expect null.
Status* StatusMgr::statusRec() {
  if (status_ || !step_) return status_;
  StepMachineList::Link* cursor = nullptr;
  while (auto* a = step_->machineList().list().next(cursor)) {
    if (a->object && vd::nameCompare(a->object->name().c_str(), OfficialHostname.c_str()) == 0) {
      status_ = a->attribute;
      break;
    }
  }
  return status_;
}

// Without a status file the value lives in memory alone and is lost with the process.
void StatusMgr::save(int kind, int value) {
  if (file_) file_->save(kind, value);
}

void StatusMgr::setMessage(const string& text, int level) {
  if (Status* s = statusRec()) s->setMessage(text, static_cast<Status::msg_level_code>(level));
}

// Adds to what the record already holds, so each process must be counted once.
void StatusMgr::addUsage(StarterProcess* process) {
  Status* s = statusRec();
  if (!s || !process) return;
  Rusage usage;
  usage.set(process->resourceUsage());
  s->accumRusage(usage.usage());
}

void StatusMgr::stepInitialization() {
  statusRec();
  forEachInstance([](TaskInstance* i) { i->state(0); });
}

// A preempted step keeps showing PREEMPTED while the new state waits in saved_state_. If it was
// preempted while RUNNING and its program then ends, saved_state_ goes from RUNNING to COMPLETE,
// and stepUnpreempt() brings out COMPLETE.
void StatusMgr::changeStepState(int code) {
  Status* s = statusRec();
  if (!s) return;
  if (s->state() == Status::PREEMPTED) {
    dprintfx(D_STARTER, "%s Step is in preempted state. Previous status changed from %s to %s.\n", Starter::step_id,
             vd::machineStatusName(saved_state_), vd::machineStatusName(code));
    saved_state_ = code;
    return;
  }
  dprintfx(D_STARTER, "%s Step status changed from %s to %s.\n", Starter::step_id, s->stateName(),
           vd::machineStatusName(code));
  s->state(code);
}

// Tasks listed in started_together_ act as one: if three were started together and one ends, all
// three are set to ENDED. A task outside the list changes alone.
void StatusMgr::changeTaskState(TaskInstance* instance, int code) {
  if (!instance) return;
  bool together = false;
  for (int k = 0; k < started_together_.size(); ++k) {
    if (started_together_[k] == instance) together = true;
  }
  if (!together) {
    dprintfx(D_STARTER, "%s Task status changed from %s to %s (task id = %d).\n", Starter::step_id,
             instance->stateName(), TaskInstance::stateName(code), instance->taskId());
    instance->state(code);
    return;
  }
  // Started together, changed together.
  for (int k = 0; k < started_together_.size(); ++k) {
    TaskInstance* i = started_together_[k];
    dprintfx(D_STARTER, "%s Task status changed from %s to %s (task id = %d).\n", Starter::step_id, i->stateName(),
             TaskInstance::stateName(code), i->taskId());
    i->state(code);
  }
  // The group lasts while its tasks run. After any other state it is dissolved, so later changes
  // apply to single tasks.
  if (code != TaskInstance::RUNNING) started_together_.clear();
}

void StatusMgr::setTasksStatus(int code) {
  forEachInstance([&](TaskInstance* i) {
    if (i->state() == code) {
      dprintfx(D_STARTER, "%s Task status set to %s (task id = %d).\n", Starter::step_id, i->stateName(),
               i->taskId());
    } else {
      dprintfx(D_STARTER, "%s Task status changed from %s to %s (task id = %d).\n", Starter::step_id,
               i->stateName(), TaskInstance::stateName(code), i->taskId());
      i->state(code);
    }
  });
  // All instances now share one state, so the group has no further use.
  started_together_.clear();
}

// Callers pass the state they read before their changes, or -1 without a record. A preempted step
// is not reported from here, since its visible state did not change; stepPreempt() sends that one
// itself.
void StatusMgr::reportIfChanged(int before) {
  Status* s = statusRec();
  if (!s || s->state() == before || s->state() == Status::PREEMPTED) return;
  sendStatusStartd();
}

// An epilog is owed from the moment the prolog starts, not from its success. The debt goes to the
// status file at once, where restore() finds it after a restart.
void StatusMgr::prologProcessingStarted() { runEpilog(1); }
void StatusMgr::uePrologProcessingStarted() { runUeEpilog(1); }

// 1 lets the step go on, 0 means it was set to REMOVED. A null process counts as status 0, a clean
// exit.
int StatusMgr::prologComplete(StarterProcess* process, Environment* env) {
  int status = process ? process->waitStatus() : 0;
  addUsage(process);
  dprintfx(D_ALWAYS, "%s Prolog exited, termsig = %d, coredump = %d, retcode = %d\n", Starter::step_id,
           termSig(status), coreFlag(status), exitCode(status));
  // Set earlier by processStartupFailed(). The child that reported the failure ends with 255,
  // which is no exit code of the prolog, so it must not reach the environment or the message.
  if (prolog_outcome_ == kPrologNotStarted) {
    changeStepState(Status::REMOVED);
    return 0;
  }
  prolog_outcome_ = kPrologEnded;
  prolog_status_ = status;
  if (env) env->setPrologExitStatus(status, file_);
  Status* s = statusRec();
  // A step that has already ended keeps its state and message, whatever the prolog returned.
  if (s && s->isTerminated()) return 1;
  std::string path = configuredProgram("JOB_PROLOG", process);
  string text;
  if (termSig(status) != 0) {
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 19, 9, "%s: The prolog program, %s, terminated with a signal %d.\n",
                 programName(), path.c_str(), termSig(status));
  } else if (exitCode(status) != 0) {
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 19, 8,
                 "%s: The prolog program, %s, exited with an exit status of %d.\n", programName(), path.c_str(),
                 exitCode(status));
  } else {
    return 1;
  }
  setMessage(text, Status::MSG_ERROR);
  changeStepState(Status::REMOVED);
  return 0;
}

// Follows prologComplete() step by step, with its own outcome, status, environment entry and
// configuration key. A rule changed in one usually has to change in the other.
int StatusMgr::uePrologComplete(StarterProcess* process, Environment* env) {
  int status = process ? process->waitStatus() : 0;
  addUsage(process);
  dprintfx(D_ALWAYS, "%s User environment prolog exited, termsig = %d, coredump = %d, retcode = %d\n",
           Starter::step_id, termSig(status), coreFlag(status), exitCode(status));
  if (ue_prolog_outcome_ == kPrologNotStarted) {
    changeStepState(Status::REMOVED);
    return 0;
  }
  ue_prolog_outcome_ = kPrologEnded;
  ue_prolog_status_ = status;
  if (env) env->setUePrologExitStatus(status, file_);
  Status* s = statusRec();
  if (s && s->isTerminated()) return 1;
  std::string path = configuredProgram("JOB_USER_PROLOG", process);
  string text;
  if (termSig(status) != 0) {
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 19, 9, "%s: The prolog program, %s, was terminated by a signal %d.\n",
                 programName(), path.c_str(), termSig(status));
  } else if (exitCode(status) != 0) {
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 19, 8,
                 "%s: The prolog program, %s, exited with an exit status of %d.\n", programName(), path.c_str(),
                 exitCode(status));
  } else {
    return 1;
  }
  setMessage(text, Status::MSG_ERROR);
  changeStepState(Status::REMOVED);
  return 0;
}

// Returns what the report returned, or 0 when none was needed. The tasks are set before the
// report, so it carries their READY state too.
int StatusMgr::setupComplete() {
  Status* s = statusRec();
  int before = s ? s->state() : -1;
  changeStepState(Status::READY);
  setTasksStatus(TaskInstance::READY);
  if (!s || s->state() == before || s->state() == Status::PREEMPTED) return 0;
  return sendStatusStartd();
}

// The step is RUNNING only when all its instances are; one that is not makes it STARTING. With
// three instances and two of them running, the step stays STARTING until the third start. Only the
// first instance that is not running is logged.
void StatusMgr::taskStarted(TaskInstance* instance) {
  Status* s = statusRec();
  int before = s ? s->state() : -1;
  ++started_tasks_;
  dprintfx(D_FULLDEBUG, "%s taskStarted: number of started tasks = %d.\n", Starter::step_id, started_tasks_);
  changeTaskState(instance, TaskInstance::RUNNING);
  int next = Status::RUNNING;
  forEachInstance([&](TaskInstance* i) {
    if (next == Status::RUNNING && i->state() != TaskInstance::RUNNING) {
      dprintfx(D_STARTER, "%s Update status: found task with status of %s (task id = %d).\n", Starter::step_id,
               i->stateName(), i->taskId());
      next = Status::STARTING;
    }
  });
  changeStepState(next);
  reportIfChanged(before);
}

// Counts afresh instead of adding to started_tasks_. With three READY instances and one ENDED,
// started is 3 and missing is 1, so the step becomes STARTING; with none missing it becomes
// RUNNING. If nothing could be started, the step's state is left alone.
void StatusMgr::allTasksStarted() {
  Status* s = statusRec();
  int before = s ? s->state() : -1;
  int started = 0;
  int missing = 0;
  forEachInstance([&](TaskInstance* i) {
    if (i->state() == TaskInstance::READY) {
      // The state is changed before the instance joins the group. In the other order each new
      // member would change, and log, all the earlier ones again.
      changeTaskState(i, TaskInstance::RUNNING);
      started_together_.insert(i);
      ++started;
    } else if (i->state() == TaskInstance::RUNNING) {
      ++started;
    } else {
      ++missing;
    }
  });
  started_tasks_ = started;
  dprintfx(D_STARTER, "%s allTasksStarted: number of started tasks = %d.\n", Starter::step_id, started);
  if (started == 0) return;
  changeStepState(missing == 0 ? Status::RUNNING : Status::STARTING);
  reportIfChanged(before);
}

// Start-up mail depends on the step's notification setting: always, at start, or on error when
// error_mail_ is 1. A step that is not a JobStep counts as never.
void StatusMgr::masterRunning(TaskInstance* instance) {
  taskStarted(instance);
  // A step restarted from a checkpoint has had its start-up mail.
  if (!step_ || step_->restartFile().length() != 0 || !mgr_) return;
  JobStep* js = dynamic_cast<JobStep*>(step_);
  int notify = js ? js->stepVars().notification() : NOTIFY_NEVER;
  if (notify == NOTIFY_ALWAYS || notify == NOTIFY_START || (notify == NOTIFY_ERROR && error_mail_ == 1)) {
    mgr_->sendStartupMail();
  }
}

// Makes ended tasks ready again, then derives the step's state from the counts.
void StatusMgr::readyTasks() {
  Status* s = statusRec();
  int before = s ? s->state() : -1;
  int all = 0;
  int running = 0;
  int ready = 0;
  forEachInstance([&](TaskInstance* i) {
    ++all;
    // Done before the two counts below, so that the instance is counted as ready in the same pass.
    if (i->state() == TaskInstance::ENDED) changeTaskState(i, TaskInstance::READY);
    if (i->state() == TaskInstance::RUNNING) ++running;
    if (i->state() == TaskInstance::READY) ++ready;
  });
  // A step that has ended keeps its state, though its tasks were already changed above.
  if (s && s->isTerminated()) return;
  // With four instances, four running give RUNNING, four ready give READY, and any mix gives
  // STARTING. The test for running comes first, so a step without instances is RUNNING.
  changeStepState(running == all ? Status::RUNNING : ready == all ? Status::READY : Status::STARTING);
  reportIfChanged(before);
}

// The end without a process to judge: the step is COMPLETE and every instance ENDED. A step that
// has already ended loses only its count of started tasks.
void StatusMgr::masterTaskCompleted() {
  --started_tasks_;
  Status* s = statusRec();
  if (s && s->isTerminated()) return;
  changeStepState(Status::COMPLETE);
  forEachInstance([](TaskInstance* i) { i->state(TaskInstance::ENDED); });
}

// Turns the wait status into a message, a task state and a step state. It sets the first two
// itself and returns the third; the caller decides whether to apply it. -1 means the instance had
// already ended and nothing was changed. The process must not be null.
int StatusMgr::judgeTaskEnd(TaskProcess* process, bool master) {
  int status = process->waitStatus();
  TaskInstance* instance = process->instance();
  int sig = termSig(status);
  dprintfx(D_ALWAYS, "%s Task exited, termsig = %d, coredump = %d, retcode = %d\n", Starter::step_id, sig,
           coreFlag(status), exitCode(status));
  if (instanceTerminated(instance)) return -1;
  // The user's program as the job names it, else what the child ran.
  Task* masterTask = step_ ? step_->masterTask() : nullptr;
  std::string program = masterTask && masterTask->taskVars().executable().length() != 0
                            ? std::string(masterTask->taskVars().executable().c_str())
                            : process->program();
  JobStep* js = dynamic_cast<JobStep*>(step_);
  string text;
  int state = Status::COMPLETE;
  int task = TaskInstance::ENDED;
  if (sig == 0) {
    // A master's exit is told with any exit code, another task's only when the code is not 0.
    if (master || exitCode(status) != 0) {
      dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 19, 12,
                   "%s: The program, %s, exited normally and returned an exit code of %d.\n", programName(),
                   program.c_str(), exitCode(status));
      setMessage(text, Status::MSG_INFO);
    }
  } else if (sig == SIGXCPU && limit_exceeded_) {
    // softLimitExceeded() has already set the message for this case, so only the states are chosen
    // here; the step counts as removed rather than complete.
    task = TaskInstance::NOT_STARTED_OTHERS_RUNNING;
    state = Status::REMOVED;
  } else if (sig == SIGXCPU || sig == SIGXFSZ) {
    // The process ran into its own cpu or file limit. The message names both limits, and the step
    // still ends as COMPLETE. Without a JobStep both are shown as unlimited.
    int index = sig == SIGXCPU ? LIMIT_CPU : LIMIT_FILE;
    const char* what = sig == SIGXCPU ? "cpu" : "file";
    long long soft = js ? js->stepVars().processLimit(index).soft() : kUnlimited;
    long long hard = js ? js->stepVars().processLimit(index).hard() : kUnlimited;
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 19, 7, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                 programName(), what, soft, hard);
    setMessage(text, Status::MSG_ERROR);
    if (sig == SIGXCPU) {
      dprintfx(D_ALWAYS, "%s Soft cpu limit exceeded. Soft limit %lld, Hard limit %lld\n", Starter::step_id, soft, hard);
    } else {
      dprintfx(D_ALWAYS, "%s Soft file limit exceeded. Soft limit %lld, Hard limit %lld\n", Starter::step_id, soft,
               hard);
    }
  } else if (sig != SIGKILL && sig != SIGUSR1) {
    // SIGKILL and SIGUSR1 are left out and give no message; the task is ENDED and the step
    // COMPLETE all the same.
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 19, 13, "%s: The program, %s, terminated with a signal %d.\n",
                 programName(), program.c_str(), sig);
    setMessage(text, Status::MSG_ERROR);
  }
  changeTaskState(instance, task);
  return state;
}

// The exit status and the usage are recorded even when the step's state is then left alone. That
// state changes only if the instance was still live, the step has not ended and the new state
// differs.
void StatusMgr::masterTaskCompleted(TaskProcess* process) {
  --started_tasks_;
  if (!process) return;
  Status* s = statusRec();
  if (s) s->exitStatus(process->waitStatus());
  addUsage(process);
  int state = judgeTaskEnd(process, true);
  if (state < 0 || !s || s->isTerminated() || s->state() == state) return;
  changeStepState(state);
}

// The returned step state is not used: the end of a task other than the master changes only that
// task, or its group.
void StatusMgr::taskCompleted(TaskProcess* process) {
  --started_tasks_;
  if (!process) return;
  addUsage(process);
  judgeTaskEnd(process, false);
}

// Returns the state the step should get and leaves the step itself unchanged. The outcome stored
// for a prolog is read later by its completion method, when the failed child's end arrives.
int StatusMgr::processStartupFailed(StarterProcess* process, const string& text) {
  int kind = process ? process->kind() : -1;
  switch (kind) {
    case StarterProcess::kProlog:
      prolog_outcome_ = kPrologNotStarted;
      return Status::REJECTED;
    case StarterProcess::kUeProlog:
      ue_prolog_outcome_ = kPrologNotStarted;
      return Status::REJECTED;
    case StarterProcess::kMasterTask:
    case StarterProcess::kTask: {
      TaskProcess* task = dynamic_cast<TaskProcess*>(process);
      TaskInstance* instance = task ? task->instance() : nullptr;
      // With fewer than two tasks counted as started, no other task is running and the step is
      // rejected as never begun here. With three counted, others are running, so the step is
      // removed.
      if (started_tasks_ < 2) {
        changeTaskState(instance, TaskInstance::NOT_STARTED);
        return Status::REJECTED;
      }
      changeTaskState(instance, TaskInstance::NOT_STARTED_OTHERS_RUNNING);
      return Status::REMOVED;
    }
    case StarterProcess::kEpilog:
    case StarterProcess::kUeEpilog:
      // A failed epilog leaves a message but does not spoil the step, whose program has already
      // run.
      setMessage(text, Status::MSG_ERROR);
      dprintfx(D_ALWAYS, "%s %s\n", Starter::step_id, text.c_str());
      return Status::COMPLETE;
    case StarterProcess::kRyAcctStart:
    case StarterProcess::kRyAcctStop:
      // Neither accounting program can fail the step: the failure is only
      // logged, and the program's exit handler carries the chain on (the
      // prolog after the start program, the step's end after the stop).
      dprintfx(D_ALWAYS, "%s %s\n", Starter::step_id, text.c_str());
      return Status::COMPLETE;
    default:
      return Status::REJECTED;
  }
}

// Runs nothing: it notes whether an epilog is owed (1) or not (0), in memory and in the status
// file together, so that the two agree after a restart.
void StatusMgr::runEpilog(int due) {
  epilog_due_ = due;
  save(kEpilogDueRecord, due);
}

void StatusMgr::runUeEpilog(int due) {
  ue_epilog_due_ = due;
  save(kUeEpilogDueRecord, due);
}

// The debt is cleared first, whatever the epilog's result. A bad exit only sets the message; the
// step's state is not touched.
void StatusMgr::epilogComplete(StarterProcess* process) {
  runEpilog(0);
  int status = process ? process->waitStatus() : 0;
  // Without a process no epilog ran (none is configured): nothing exited.
  if (process) {
    dprintfx(D_ALWAYS, "%s Epilog exited, termsig = %d, coredump = %d, retcode = %d\n", Starter::step_id,
             termSig(status), coreFlag(status), exitCode(status));
  }
  addUsage(process);
  std::string path = configuredProgram("JOB_EPILOG", process);
  string text;
  if (termSig(status) != 0) {
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 19, 11, "%s: The epilog program, %s, was terminated by a signal %d.\n",
                 programName(), path.c_str(), termSig(status));
  } else if (exitCode(status) != 0) {
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 19, 10,
                 "%s: The epilog program, %s, exited with an exit status of %d.\n", programName(), path.c_str(),
                 exitCode(status));
  } else {
    return;
  }
  setMessage(text, Status::MSG_ERROR);
}

// The counterpart of epilogComplete() for the user's epilog, with its own debt flag and
// configuration key. Here too a bad exit gives a message and no change of state.
void StatusMgr::ueEpilogComplete(StarterProcess* process) {
  runUeEpilog(0);
  int status = process ? process->waitStatus() : 0;
  if (process) {
    dprintfx(D_ALWAYS, "%s User environment epilog exited, termsig = %d, coredump = %d, retcode = %d\n",
             Starter::step_id, termSig(status), coreFlag(status), exitCode(status));
  }
  addUsage(process);
  std::string path = configuredProgram("JOB_USER_EPILOG", process);
  string text;
  if (termSig(status) != 0) {
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 19, 11, "%s: The epilog program, %s, terminated with a signal %d.\n",
                 programName(), path.c_str(), termSig(status));
  } else if (exitCode(status) != 0) {
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 19, 10,
                 "%s: The epilog program, %s, exited with an exit status of %d.\n", programName(), path.c_str(),
                 exitCode(status));
  } else {
    return;
  }
  setMessage(text, Status::MSG_ERROR);
}

// For an epilog that has a text but no process to judge: the debt ends and the text becomes the
// message.
void StatusMgr::epilogComplete(const string& text) {
  runEpilog(0);
  setMessage(text, Status::MSG_ERROR);
}

void StatusMgr::ueEpilogComplete(const string& text) {
  runUeEpilog(0);
  setMessage(text, Status::MSG_ERROR);
}

void StatusMgr::ryAcctEnabled() {
  ry_acct_ = 1;
  save(kRyAcctRecord, 1);
}

void StatusMgr::ryAcctDisabled() {
  ry_acct_ = 0;
  save(kRyAcctRecord, 0);
}

// A failure leaves the flag at 0 in the file too, so a restarted starter does not take accounting
// as enabled.
void StatusMgr::ryAcctFailed(const string& text) {
  ryAcctDisabled();
  setMessage(text, Status::MSG_ERROR);
}

// The flag is saved before the windows, because restore() looks for windows only when it is set.
// Of the table's entries only those with this key are kept: with keys 7, 8, 7 and key 7, the
// windows of the first and third are saved, each as a record of its own. A null table sets the
// flag alone.
void StatusMgr::switchTableLoaded(VdSwitchTable* table, int key) {
  switch_table_ = 1;
  save(kSwitchTableRecord, 1);
  if (!table) return;
  for (int i = 0; i < table->size(); ++i) {
    VdSwitchTable::protocol p = table->entry(i);
    if (p.adapterKey != key) continue;
    StatusFile::_adapter_window w;
    w.window = p.window;
    w.key = key;
    if (file_) file_->save(kAdapterWindowRecord, w);
    adapter_windows_.insert(w);
  }
}

// The windows stay listed; it is the cleared flag that makes restore() pass over them.
void StatusMgr::switchTableUnloaded() {
  switch_table_ = 0;
  save(kSwitchTableRecord, 0);
}

// Returns a list owned by this object and refilled on each call. A caller that needs the windows
// of two keys must copy the first result.
SimpleVector<int>& StatusMgr::adapterWindowList(int key) {
  window_list_.clear();
  for (int i = 0; i < adapter_windows_.size(); ++i) {
    if (adapter_windows_[i].key == key) window_list_.insert(adapter_windows_[i].window);
  }
  return window_list_;
}

void StatusMgr::rsetAllocated(const string& list) {
  rset_ = 1;
  rset_list_ = list;
  save(kRsetRecord, 1);
  // The list is a record of its own, read back only while the flag above is 1.
  if (file_) file_->save(kRsetListRecord, list);
}

void StatusMgr::rsetFreed() {
  rset_ = 0;
  save(kRsetRecord, 0);
}

// 0 when all could be read, 1 without a file or at the first record that fails. Values read before
// a failure stay in place, so after a 1 the members may be partly restored.
int StatusMgr::restore() {
  if (!file_) return 1;
  // A kind never saved is a flag never set.
  auto flag = [&](int kind, int& value) {
    int v = 0;
    // A missing record counts as success and leaves the member as it was; only a record really
    // read overwrites it.
    int rc = file_->restore(kind, v);
    if (rc == StatusFile::kRestored) value = v;
    return rc == StatusFile::kRestored || rc == StatusFile::kNoRecord;
  };
  if (!flag(kEpilogDueRecord, epilog_due_) || !flag(kUeEpilogDueRecord, ue_epilog_due_) ||
      !flag(kRyAcctRecord, ry_acct_) || !flag(kSwitchTableRecord, switch_table_)) {
    return 1;
  }
  if (switch_table_) {
    adapter_windows_.clear();
    int rc = file_->restore(kAdapterWindowRecord, adapter_windows_);
    if (rc != StatusFile::kRestored && rc != StatusFile::kNoRecord) return 1;
  }
  if (!flag(kRsetRecord, rset_)) return 1;
  if (rset_) {
    int rc = file_->restore(kRsetListRecord, rset_list_);
    if (rc != StatusFile::kRestored && rc != StatusFile::kNoRecord) return 1;
  }
  return 0;
}

// Ends the step and all its tasks with states that match the reason. The instances are set
// directly, without changeTaskState(), since all of them change and the group is cleared
// afterwards.
void StatusMgr::stepTerminated(int code) {
  changeStepState(code);
  Status* s = statusRec();
  // For a preempted step, changeStepState() has just put the code into saved_state_. Copying it
  // into the record ends the preemption, so that REMOVED, for instance, really shows.
  if (s && s->state() == Status::PREEMPTED) s->state(saved_state_);
  int task = code == Status::REMOVED            ? TaskInstance::NOT_STARTED_OTHERS_RUNNING
             : code == Status::REJECTED         ? TaskInstance::NOT_STARTED
             : code == Status::VACATING         ? TaskInstance::ENDED_15
             : code == Status::SYSTEM_REMOVED   ? TaskInstance::ENDED_16
                                                : TaskInstance::ENDED;
  forEachInstance([&](TaskInstance* i) { i->state(task); });
  started_together_.clear();
}

void StatusMgr::stepTerminated(const string& text, int code) {
  stepTerminated(code);
  setMessage(text, Status::MSG_ERROR);
  dprintfx(D_ALWAYS, "%s %s\n", Starter::step_id, text.c_str());
}

// With a count above 0 it also marks the limit as exceeded, which makes judgeTaskEnd() read a
// later SIGXCPU as the result of this limit. With 0 it leaves only the message and the log line.
void StatusMgr::softLimitExceeded(const string& text, int count) {
  if (count > 0) limit_exceeded_ = 1;
  setMessage(text, Status::MSG_ERROR);
  dprintfx(D_ALWAYS, "%s %s\n", Starter::step_id, text.c_str());
}

// Closes the step with its final report. The usage added here is the starter's own; its children
// were added as each ended.
int StatusMgr::stepComplete() {
  if (Starter::theStarter) Starter::theStarter->stepProcessesEnded();
  Status* s = statusRec();
  if (s) {
    struct rusage self;
    if (getrusage(RUSAGE_SELF, &self) == 0) {
      Rusage usage;
      usage.set(self);
      s->setStarterRusage(usage.usage());
    }
    // Lifts a preemption before the report, which would otherwise give PREEMPTED as the final
    // state.
    if (s->state() == Status::PREEMPTED) s->state(saved_state_);
  }
  return sendStatusStartd(true);
}

// The current state is saved before it is replaced; stepUnpreempt() has nothing else to return to.
// A second call changes nothing, as it would save PREEMPTED over the real state.
void StatusMgr::stepPreempt() {
  Status* s = statusRec();
  if (!s || s->state() == Status::PREEMPTED) return;
  saved_state_ = s->state();
  changeStepState(Status::PREEMPTED);
  sendStatusStartd();
}

void StatusMgr::stepUnpreempt() {
  Status* s = statusRec();
  if (!s || s->state() != Status::PREEMPTED) return;
  // Set directly: changeStepState() would see PREEMPTED and only write to saved_state_ again.
  s->state(saved_state_);
  if (!s->isTerminated()) sendStatusStartd();
}

// The former state is kept in the record itself and not in saved_state_, so suspension and
// preemption do not overwrite each other. A preempted step that is suspended returns to PREEMPTED
// on resume. No report is sent from here.
void StatusMgr::stepSuspended() {
  Status* s = statusRec();
  if (!s || s->state() == Status::SUSPENDED) return;
  s->keptState(s->state());
  s->state(Status::SUSPENDED);
}

void StatusMgr::stepResumed() {
  Status* s = statusRec();
  if (!s || s->state() != Status::SUSPENDED) return;
  dprintfx(D_STARTER, "%s Step status changed from %s to %s.\n", Starter::step_id, s->stateName(),
           vd::machineStatusName(s->keptState()));
  s->state(s->keptState());
  s->clearPending();
}

// 0 only when the report was queued and an answer was read; the value of the answer is not judged.
// A final status is written to its file before it is sent, so it is kept even if sending fails.
// The extra reference keeps the transaction alive until its reply has been read.
int StatusMgr::sendStatusStartd(bool final) {
  ++reports_;
  if (!Starter::theStarter || !step_) return 1;
  Status* s = statusRec();
  StarterStatusOutboundTransaction* tx = new StarterStatusOutboundTransaction(step_, mgr_, s ? s->stateName() : "");
  tx->get_ref("StatusMgr::sendStatusStartd");
  if (final && tx->encoded()) {
    // Written with effective uid 0: the spool folder is the daemon's, and
    // the job manager may run with the owner's effective uid by now.
    vd::EuidSwitch root(0);
    if (vd::writeFinalStatus(vd::starterFinalStatusPath(step_->id()), tx->buffer()) != 0) tx->setUnkept();
  }
  // Without encoded bytes there is nothing to write to the file, so sending is the only way left
  // for this status.
  if (final && !tx->encoded()) tx->setUnkept();
  int failed = Starter::theStarter->enqueueToStartd(tx);
  if (tx->reply() < 0) failed = 1;
  tx->rel_ref("StatusMgr::sendStatusStartd");
  return failed;
}

// Checkpoints.

int StatusMgr::sendCkptRecord(CkptUpdateData* record) {
  ++ckpt_records_;
  if (!Starter::theStarter) return 1;
  StarterCkptUpdateOutboundTransaction* tx = new StarterCkptUpdateOutboundTransaction(record);
  tx->get_ref("StatusMgr::sendCkptRecord");
  int failed = Starter::theStarter->enqueueToStartd(tx);
  if (tx->status() == 0) failed = 1;
  tx->rel_ref("StatusMgr::sendCkptRecord");
  return failed;
}

void StatusMgr::clearStepCkpt() {
  if (!step_) return;
  step_->setCheckpointing(0);
  step_->setCkptStartTime(0);
}

// 1 when a checkpoint may start. With 0 the refusal has already been reported through
// returnCkptStartFailure(), which also has the job manager act on the failure.
int StatusMgr::okayToCkpt() {
  Status* s = statusRec();
  string text;
  if (!s || (s->state() != Status::STARTING && s->state() != Status::RUNNING)) {
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 6, 13,
                 "%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
                 "state = %s.\n",
                 programName(), step_ ? step_->id().c_str() : "", s ? s->stateName() : "Unknown");
  } else if ((step_ && step_->checkpointing()) || ckpt_in_progress_) {
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 6, 12,
                 "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in progress.\n",
                 programName(), step_ ? step_->id().c_str() : "");
  } else {
    return 1;
  }
  dprintfx(D_CKPT, "%s Checkpoint can not be started for the following reason: %s\n", Starter::step_id, text.c_str());
  returnCkptStartFailure(text);
  return 0;
}

// Asks the machine daemon for permission and marks the step as checkpointing only when that is
// given. On false, error holds the reason and the step is unchanged.
bool StatusMgr::requestCkpt(int startTime, string& error) {
  JobStep* js = dynamic_cast<JobStep*>(step_);
  const char* id = step_ ? step_->id().c_str() : "";
  bool ok = false;
  if (js && js->stepVars().checkpoint() == CKPT_NO) {
    dprintfToBuf(error, D_ALWAYS | D_NOHEADER | D_NLS, 6, 15,
                 "%s: Request to checkpoint job step %s is ignored because checkpointing is not enabled for the job "
                 "step.\n",
                 programName(), id);
  } else if (step_ && step_->checkpointing()) {
    dprintfToBuf(error, D_ALWAYS | D_NOHEADER | D_NLS, 6, 12,
                 "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in progress.\n",
                 programName(), id);
  } else {
    CkptUpdateData* record = new CkptUpdateData();
    record->get_ref("StatusMgr::requestCkpt");
    record->setEvent(CkptUpdateData::kRequest);
    record->stepId() = step_ ? step_->id() : string();
    record->setStartTime(startTime);
    // This word carries the answer: 0 going out, 1 on return when the request was accepted.
    record->setWord(3, 0);
    if (sendCkptRecord(record) != 0) {
      dprintfToBuf(error, D_ALWAYS | D_NOHEADER | D_NLS, 6, 14,
                   "%s: Request to checkpoint job step %s failed because the checkpoint order cannot be sent to the "
                   "%s on node %s.\n",
                   programName(), id, "Startd", OfficialHostname.c_str());
    } else if (record->word(3) == 1) {
      dprintfx(D_CKPT, "%s Request to checkpoint was accepted by Startd.\n", Starter::step_id);
      if (step_) {
        step_->setCheckpointing(1);
        step_->setCkptStartTime(startTime);
      }
      // The marks of an earlier checkpoint would make ckptStarterCompleted() blame a limit that
      // this one never reached.
      soft_ckpt_limit_ = 0;
      hard_ckpt_limit_ = 0;
      ok = true;
    } else {
      dprintfx(D_ALWAYS, "%s Request to checkpoint was denied by Startd.\n", Starter::step_id);
      dprintfToBuf(error, D_ALWAYS | D_NOHEADER | D_NLS, 6, 12,
                   "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in progress.\n",
                   programName(), id);
    }
    record->rel_ref("StatusMgr::requestCkpt");
  }
  if (!ok) {
    dprintfx(D_CKPT, "%s Request to checkpoint failed for the following reason: %s\n", Starter::step_id,
             error.c_str());
  }
  return ok;
}

// The report goes out first, then the step's checkpoint marks are cleared, and the job manager
// acts last, so that it finds the step no longer checkpointing.
void StatusMgr::returnCkptStartFailure(const string& text) {
  dprintfx(D_ALWAYS, "%s Checkpoint request failed for the following reason:\n %s.\n", Starter::step_id, text.c_str());
  CkptUpdateData* record = new CkptUpdateData();
  record->get_ref("StatusMgr::returnCkptStartFailure");
  record->setEvent(CkptUpdateData::kStartFailed);
  record->stepId() = step_ ? step_->id() : string();
  record->message() += text;
  sendCkptRecord(record);
  record->rel_ref("StatusMgr::returnCkptStartFailure");
  clearStepCkpt();
  if (mgr_) mgr_->enforceActionAfterCkpt(-1, 0);
}

void StatusMgr::ckptFailed(const string& text) {
  dprintfx(D_ALWAYS, "%s Checkpoint failed for the following reason:\n %s.\n", Starter::step_id, text.c_str());
  CkptUpdateData* record = new CkptUpdateData();
  record->get_ref("StatusMgr::ckptFailed");
  record->setEvent(CkptUpdateData::kEndFailed);
  record->stepId() = step_ ? step_->id() : string();
  record->setReturnCode(-1);
  for (int i = 0; i < 3; ++i) record->setWord(i, 0);
  record->message() += text;
  // Read before clearStepCkpt() sets the start time to 0.
  record->setStartTime(step_ ? step_->ckptStartTime() : 0);
  sendCkptRecord(record);
  record->rel_ref("StatusMgr::ckptFailed");
  clearStepCkpt();
  if (mgr_) mgr_->enforceActionAfterCkpt(-1, 0);
}

// Reports the end of a checkpoint. After a clean exit the words written by the program decide the
// result, so a checkpoint can fail although its program exited with 0; after a signal or another
// exit code the result is -1 and the words are not used. A null process is taken as a clean exit
// with -1 as its first word.
void StatusMgr::ckptStarterCompleted(CkptStarterProcess* process) {
  int status = process ? process->waitStatus() : 0;
  dprintfx(D_ALWAYS, "%s Checkpoint starter process exited, termsig = %d, coredump = %d, retcode = %d\n",
           Starter::step_id, termSig(status), coreFlag(status), exitCode(status));
  int end = static_cast<int>(time(nullptr));
  // Without a recorded start time the end time stands in, which makes the duration 0.
  int start = step_ && step_->ckptStartTime() > 0 ? step_->ckptStartTime() : end;
  const int32_t none[4] = {-1, 0, 0, 0};
  const int32_t* words = process ? process->result() : none;
  string message = process ? process->message() : string();
  char startText[32] = {};
  char endText[32] = {};
  time_t st = start;
  time_t et = end;
  // ctime_r() needs 26 bytes and ends its text with a newline, so the format below adds none after
  // the times.
  ctime_r(&st, startText);
  ctime_r(&et, endText);
  dprintfx(D_CKPT,
           "%s Checkpoint starter process completed:\n\t\tstart time=%s\t\tend=%s\t\trc=%d\n\t\tprimary "
           "error=%d\n\t\tsecondary error=%08x/%08x\n\t\tmsg=%s.\n",
           Starter::step_id, startText, endText, words[0], words[1], static_cast<unsigned>(words[2]),
           static_cast<unsigned>(words[3]), message.c_str());

  CkptUpdateData* record = new CkptUpdateData();
  record->get_ref("StatusMgr::ckptStarterCompleted");
  record->setEvent(CkptUpdateData::kEndCompleted);
  record->stepId() = step_ ? step_->id() : string();
  record->setStartTime(start);
  record->setEndTime(end);
  JobStep* js = dynamic_cast<JobStep*>(step_);
  const char* limitName = js ? js->stepVars().ckptTimeLimit().name().c_str() : "";
  long long soft = js ? js->stepVars().ckptTimeLimit().soft() : kUnlimited;
  long long hard = js ? js->stepVars().ckptTimeLimit().hard() : kUnlimited;
  int rc;
  if (termSig(status) == 0 && exitCode(status) == 0) {
    rc = words[0];
    // Shifts by one: word 0 is the return code, and words 1 to 3 become the record's words 0 to 2.
    for (int i = 0; i < 3; ++i) record->setWord(i, words[i + 1]);
    record->message() += message;
    if (words[1] == 4) {
      string text;
      // Both limits may have been passed, so both texts can be added, after the program's own
      // message.
      if (soft_ckpt_limit_) {
        dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 19, 50,
                     "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", programName(), limitName, soft,
                     hard);
        record->message() += text;
      }
      if (hard_ckpt_limit_) {
        dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 19, 49,
                     "%s: Hard %s limit exceeded. Soft limit %lld, Hard limit %lld\n", programName(), limitName, soft,
                     hard);
        record->message() += text;
      }
    }
  } else {
    rc = -1;
    for (int i = 0; i < 3; ++i) record->setWord(i, 0);
    string text;
    // A SIGKILL after the hard limit was reached is put down to that limit; without the mark it is
    // reported as an abnormal end, like other signals.
    if (termSig(status) == SIGKILL && hard_ckpt_limit_) {
      dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 19, 49,
                   "%s: Hard %s limit exceeded. Soft limit %lld, Hard limit %lld\n", programName(), limitName, soft,
                   hard);
    } else {
      dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 6, 16,
                   "%s: Checkpoint operation failed because the process initiating the checkpoint terminated "
                   "abnormally (exit code = %d signal = %d).\n",
                   programName(), exitCode(status), termSig(status));
    }
    record->message() += text;
    waiting_for_ckpt_ = 0;
  }
  record->setReturnCode(rc);
  sendCkptRecord(record);
  record->rel_ref("StatusMgr::ckptStarterCompleted");
  // Clears the step's start time, so the lines below use the local copy. It also precedes
  // saveCkptEndData(), which then saves the checkpoint flag as cleared.
  clearStepCkpt();
  // Only a successful checkpoint moves the time of the last good one, and it is the start of the
  // checkpoint that counts, not its end.
  if (rc == 0 && step_) step_->setCkptGoodTime(start);
  saveCkptEndData(end, rc);
  if (mgr_) mgr_->enforceActionAfterCkpt(rc, step_ && step_->ckptPendingType() > 1 ? 1 : 0);
}

// The end time and return code are set to 0 so that those of an earlier checkpoint are not taken
// for this one's.
void StatusMgr::saveCkptStartData() {
  save(kCkptFlagRecord, step_ ? step_->checkpointing() : 0);
  save(kCkptStartRecord, step_ ? step_->ckptStartTime() : 0);
  save(kCkptEndRecord, 0);
  save(kCkptRcRecord, 0);
}

// The start record is left as saveCkptStartData() wrote it, so the file holds both times after the
// end.
void StatusMgr::saveCkptEndData(int endTime, int returnCode) {
  save(kCkptFlagRecord, step_ ? step_->checkpointing() : 0);
  save(kCkptEndRecord, endTime);
  save(kCkptRcRecord, returnCode);
}
