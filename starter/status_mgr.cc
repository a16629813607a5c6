#include "starter/status_mgr.h"

#include <sys/resource.h>

#include "starter/final_status_file.h"
#include "starter/starter.h"
#include "starter/starter_status_tx.h"
#include "vdapi/base/names.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/node.h"
#include "vdapi/model/rusage.h"
#include "vdapi/proc/starter_paths.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_instance.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/resolver.h"

StatusMgr::StatusMgr(Step* step, StatusFile* file, JobMgr* mgr) : step_(step), file_(file), mgr_(mgr) {}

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

void StatusMgr::stepInitialization() {
  statusRec();
  forEachInstance([](TaskInstance* i) { i->state(0); });
}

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

void StatusMgr::changeTaskState(TaskInstance* instance, int code) {
  if (!instance) return;
  dprintfx(D_STARTER, "%s Task status changed from %s to %s (task id = %d).\n", Starter::step_id,
           instance->stateName(), TaskInstance::stateName(code), instance->taskId());
  instance->state(code);
}

void StatusMgr::setTasksStatus(int code) {
  forEachInstance([&](TaskInstance* i) {
    if (i->state() == code) {
      dprintfx(D_STARTER, "%s Task status set to %s (task id = %d).\n", Starter::step_id, i->stateName(),
               i->taskId());
    } else {
      changeTaskState(i, code);
    }
  });
}

void StatusMgr::reportIfChanged(int before) {
  Status* s = statusRec();
  if (!s || s->state() == before || s->state() == Status::PREEMPTED) return;
  sendStatusStartd();
}

int StatusMgr::setupComplete() {
  Status* s = statusRec();
  int before = s ? s->state() : -1;
  changeStepState(Status::READY);
  setTasksStatus(1);
  if (!s || s->state() == before || s->state() == Status::PREEMPTED) return 0;
  return sendStatusStartd();
}

void StatusMgr::taskStarted(TaskInstance* instance) {
  Status* s = statusRec();
  int before = s ? s->state() : -1;
  ++started_tasks_;
  dprintfx(D_FULLDEBUG, "%s taskStarted: number of started tasks = %d.\n", Starter::step_id, started_tasks_);
  changeTaskState(instance, 2);
  int next = Status::RUNNING;
  forEachInstance([&](TaskInstance* i) {
    if (next == Status::RUNNING && i->state() != 2) {
      dprintfx(D_STARTER, "%s Update status: found task with status of %s (task id = %d).\n", Starter::step_id,
               i->stateName(), i->taskId());
      next = Status::STARTING;
    }
  });
  changeStepState(next);
  reportIfChanged(before);
}

void StatusMgr::allTasksStarted() {
  Status* s = statusRec();
  int before = s ? s->state() : -1;
  int started = 0;
  int missing = 0;
  forEachInstance([&](TaskInstance* i) {
    if (i->state() == 1) {
      changeTaskState(i, 2);
      ++started;
    } else if (i->state() == 2) {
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

void StatusMgr::readyTasks() {
  Status* s = statusRec();
  int before = s ? s->state() : -1;
  int all = 0;
  int running = 0;
  int ready = 0;
  forEachInstance([&](TaskInstance* i) {
    ++all;
    if (i->state() == 3) changeTaskState(i, 1);
    if (i->state() == 2) ++running;
    if (i->state() == 1) ++ready;
  });
  if (s && s->isTerminated()) return;
  changeStepState(running == all ? Status::RUNNING : ready == all ? Status::READY : Status::STARTING);
  reportIfChanged(before);
}

void StatusMgr::masterTaskCompleted() {
  --started_tasks_;
  Status* s = statusRec();
  if (s && s->isTerminated()) return;
  changeStepState(Status::COMPLETE);
  forEachInstance([](TaskInstance* i) { i->state(3); });
}

void StatusMgr::stepTerminated(int code) {
  changeStepState(code);
  Status* s = statusRec();
  if (s && s->state() == Status::PREEMPTED) s->state(saved_state_);
  int task = code == 13 ? 5 : code == 12 ? 4 : code == 15 ? 6 : code == 16 ? 7 : 3;
  forEachInstance([&](TaskInstance* i) { i->state(task); });
}

void StatusMgr::stepTerminated(const string& text, int code) {
  stepTerminated(code);
  Status* s = statusRec();
  if (s) s->setMessage(text, Status::MSG_ERROR);
  dprintfx(D_ALWAYS, "%s %s\n", Starter::step_id, text.c_str());
}

int StatusMgr::stepComplete() {
  Status* s = statusRec();
  if (s) {
    struct rusage self;
    if (getrusage(RUSAGE_SELF, &self) == 0) {
      Rusage usage;
      usage.set(self);
      s->setStarterRusage(usage.usage());
    }
    if (s->state() == Status::PREEMPTED) s->state(saved_state_);
  }
  return sendStatusStartd(true);
}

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
  s->state(saved_state_);
  if (!s->isTerminated()) sendStatusStartd();
}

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

int StatusMgr::sendStatusStartd(bool final) {
  ++reports_;
  if (!Starter::theStarter || !step_) return 1;
  Status* s = statusRec();
  StarterStatusOutboundTransaction* tx = new StarterStatusOutboundTransaction(step_, mgr_, s ? s->stateName() : "");
  tx->get_ref("StatusMgr::sendStatusStartd");
  if (final && tx->encoded()) {
    // Written with effective uid 0: the spool folder is the daemon's.
    vd::writeFinalStatus(vd::starterFinalStatusPath(step_->id()), tx->buffer());
  }
  int failed = Starter::theStarter->enqueueToStartd(tx);
  if (tx->reply() < 0) failed = 1;
  tx->rel_ref("StatusMgr::sendStatusStartd");
  return failed;
}
