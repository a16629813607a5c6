/*
 * Holds what serial and parallel steps share: choosing the manager, setting it up and tearing it
 * down, small lookups, and the ways a step ends. The constructor opens the status file and hands
 * it to the status manager, whose record stepState and stepTerminated then read. stepError records
 * a final state and signals the children, and the starter lives on until their exit handlers have
 * run the chain out. stepComplete makes the last report and exits the process.
 */
#include "starter/job_mgr.h"

#include <libgen.h>
#include <unistd.h>

#include "starter/parallel_mgr.h"
#include "starter/serial_mgr.h"
#include "starter/starter.h"
#include "starter/starter_process.h"
#include "starter/status_mgr.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/job.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/proc/euid_switch.h"
#include "vdapi/proc/starter_paths.h"
#include "vdapi/proc/status_file.h"

namespace {
void exitTimerFired(void* arg) { static_cast<JobMgr*>(arg)->killStep(); }
}  // namespace

ExitTimerEvent::ExitTimerEvent(JobMgr* mgr) : LoopEvent(exitTimerFired, mgr) {}

JobMgr* JobMgr::create(Job* job, Step* step, bool recovery) {
  if (!step) return nullptr;
  if (recovery) return new SerialMgr(job, step);
  switch (step->mode()) {
    case MODE_PARALLEL:
      return new ParallelMgr(job, step);
    case MODE_SERIAL:
    case MODE_SKY_LOOM:
      return new SerialMgr(job, step);
    default:
      return nullptr;
  }
}

JobMgr::JobMgr(Job* job, Step* step) : job_(job), step_(step), exit_event_(this) {
  if (step_) master_task_ = step_->masterTask();
  if (Starter::theStarter) program_name_ = Starter::theStarter->baseName();
  // Opened now, while the effective uid owns the folder; every later save
  // goes through this descriptor whatever the identity then.
  if (step_ && Starter::theStarter) {
    status_file_ = new StatusFile(vd::starterStatusPath(step_->id()));
    vd::EuidSwitch root(0);
    status_file_->open();
  }
  // Must follow the block above: the status manager is given the file pointer, which stays null
  // without a step or a starter.
  status_mgr_ = new StatusMgr(step_, status_file_, this);
  env_.initEnv(step_);
}

JobMgr::~JobMgr() {
  // The timer goes first, since its event points back at this manager and firing later would call
  // killStep on a dead object. The status manager goes before the file it was given.
  exit_timer_.cancel();
  delete status_mgr_;
  delete status_file_;
  delete ue_prolog_;
}

int JobMgr::switchTableMode() {
  // Loaded once, so that the null test and the call see the same pointer. With no cluster the mode
  // is 0, which startdHandlesSwitchTable counts as handled by the machine daemon.
  VdCluster* cluster = VdConfig::this_cluster.load();
  return cluster ? cluster->switchTableMode() : 0;
}

JobStep* JobMgr::jobStep() const { return static_cast<JobStep*>(step_); }
StepVars& JobMgr::stepVars() const { return jobStep()->stepVars(); }
Credential* JobMgr::credential() const { return job_ ? job_->credential() : nullptr; }

void JobMgr::runSlaveTask(int fd, int) {
  if (fd >= 0) ::close(fd);
}

int JobMgr::getFullJob() {
  full_job_ = job_;
  return 0;
}

string JobMgr::configValue(const char* key) { return param(key); }

string JobMgr::programDir() {
  string starter = param("STARTER");
  if (starter.length() == 0) return string(".");
  // dirname may write into its argument and return a pointer into it, so it works on a copy, and
  // the result is built before that copy goes away. "/a/b/starter" gives "/a/b".
  std::string copy = starter.c_str();
  return string(dirname(copy.data()));
}

int JobMgr::stepState() {
  Status* s = status_mgr_ ? status_mgr_->statusRec() : nullptr;
  return s ? s->state() : -1;
}

bool JobMgr::stepTerminated() {
  Status* s = status_mgr_ ? status_mgr_->statusRec() : nullptr;
  return s && s->isTerminated();
}

StarterProcess* JobMgr::findProcess(int kind, bool last) {
  StarterProcess* found = nullptr;
  UiLink<StarterProcess>* cursor = nullptr;
  while (StarterProcess* p = processes_.next(cursor)) {
    if (p->kind() != kind) continue;
    found = p;
    if (!last) break;
  }
  return found;
}

int JobMgr::stepError(string& msg, int code) {
  dprintfx(D_STARTER, "%s Jop step is being terminated (process count = %d).\n", Starter::step_id,
           processes_.count());
  if (code == 12 && status_mgr_->startedTasks() > 1) code = 15;
  // The final state is recorded before any child is signalled, so it already stands when their
  // exit handlers run.
  status_mgr_->stepTerminated(msg, code);
  terminateStep(15);
  return 1;
}

void JobMgr::stepComplete() {
  status_mgr_->stepComplete();
  if (Starter::theStarter) Starter::theStarter->exit(0);
  ::exit(0);
}

// After 120000 ms, two minutes, the loop runs exitTimerFired, which calls killStep.
void JobMgr::armExitTimer() { exit_timer_.enable(kExitTimerMs, &exit_event_); }

void JobMgr::cancelExitTimer() { exit_timer_.cancel(); }
