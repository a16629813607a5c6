// The chain from the user's program to the end of the step: the master
// task, the end of the tasks, the epilogs and the last report.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "starter/job_mgr.h"
#include "starter/outbound.h"
#include "starter/starter.h"
#include "starter/starter_process.h"
#include "starter/status_mgr.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/road_mark.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_instance.h"
#include "vdapi/model/task_vars.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/proc/ckpt_stubs.h"
#include "vdapi/proc/euid_switch.h"

// Joins shell, program and arguments into one line. With no shell, staged program /x/a and
// arguments "1 2" the result is "/bin/sh -c exec /x/a 1 2".
string JobMgr::masterCommand() {
  StepVars& vars = stepVars();
  TaskVars& tv = master_task_->taskVars();
  string shell = vars.shell().length() > 0 ? vars.shell() : string("/bin/sh");
  string command;
  // The staged copy serves steps without checkpointing and those with a nonzero ckptExecDirSrc;
  // the others run the program from its own path.
  if (vars.checkpoint() == CKPT_NO || vars.ckptExecDirSrc() != 0) {
    command = staged_executable_;
  } else {
    command = tv.execPath() + "/" + tv.execBase();
  }
  command += " ";
  command += tv.execArgs();
  return shell + " -c exec " + command;
}

// Starts the first instance of the master task and returns while it runs; masterTaskExit takes up
// the chain later. If the process cannot be made, the step ends in stepError with code 12.
int JobMgr::runMaster() {
  TaskInstance* instance = nullptr;
  if (master_task_) {
    UiLink<TaskInstance>* c = nullptr;
    instance = master_task_->instances().list().next(c);
  }
  // With no program to run, the step goes straight to its end and the epilogs still get their
  // turn.
  if (!master_task_) return taskCompletes();
  StepVars& vars = stepVars();
  string user = credential()->userName();
  TaskProcess* p = new TaskProcess(this, StarterProcess::kMasterTask, instance);
  string line = masterCommand();
  // Has to come before getTaskEnv, so that the array built there carries the step's directory.
  env_.setPwdVar(vars.initialDir());
  EnvArray env = env_.getTaskEnv();
  dprintfx(D_STARTER, "%s Using setpenv to start task, \"%s\", for user %s.\n", Starter::step_id, line.c_str(),
           user.c_str());
  if (p->setpenv(nullptr, -1, nullptr, user.c_str(), 1, env.data(), line.c_str()) != 0) {
    // errno is kept before the delete, which may change it.
    int err = errno;
    delete p;
    string msg;
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n",
                 program_name_, "main task", err, strerror(err));
    return stepError(msg, 12);
  }
  // Listed before the work below, which can take seconds, so that an order finds the process. If
  // the step is suspended, addProcess also stops it.
  addProcess(p);
  if (instance) instance->setPid(p->pid());
  if (startdHandlesSwitchTable()) registerMaster();
  dprintfx(D_ALWAYS, "%s Main task program started (pid=%d process count=%d).\n", Starter::step_id, p->pid(),
           processes_.count());
  vd::roadMark("program-started", step() ? step()->id().c_str() : "");
  // The same condition under which initMasterTask calls mkcrid, so the id is looked for only if
  // the child makes one.
  if (!(vars.checkpoint() == CKPT_NO && (vars.flags() & VARS_RESTART_FROM_CKPT) == 0)) {
    int crid = -1;
    // The child makes its id on its own time, so the starter asks up to ten times with a second
    // between. If none appears, the last value, 0 or negative, is what setCrid gets.
    for (int i = 0; i < 10; ++i) {
      crid = getcrid(p->pid());
      if (crid >= 1) break;
      if (crid < 0) {
        dprintfx(D_ALWAYS, "%s Error getting checkpoint/restart group id for process %d, errno=%d).\n",
                 Starter::step_id, p->pid(), errno);
      }
      sleep(1);
    }
    p->setCrid(crid);
  }
  status_mgr_->masterRunning(instance);
  return 0;
}

// Finishes the child's set-up just before the program: identity and limits, working directory,
// checkpoint id, then standard files. A restart leaves the path before the standard files are
// opened.
int JobMgr::initMasterTask() {
  initTask();
  StepVars& vars = stepVars();
  // Runs after initTask, so the directory is entered with the owner's rights.
  if (chdir(vars.initialDir().c_str()) != 0) {
    int err = errno;
    string msg;
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 1, 2,
                 "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n", program_name_,
                 "initial working", vars.initialDir().c_str(), OfficialHostname.c_str(), static_cast<int>(geteuid()),
                 err, strerror(err));
    startupFailure(msg, Starter::theStarter ? Starter::theStarter->childSocketPath().c_str() : "");
  }
  bool restart = (vars.flags() & VARS_RESTART_FROM_CKPT) != 0;
  if (vars.checkpoint() != CKPT_NO || restart) mkcrid(0);
  if (restart) {
    // putenv keeps the pointer and makes no copy; a string literal is fine here because it lasts
    // as long as the process.
    if (vars.checkpoint() != CKPT_NO) putenv(const_cast<char*>("CHECKPOINT=yes"));
    restart_wait();
    // Reached only if restart_wait returns. A restarted step must not go on to start the program
    // from the beginning.
    _exit(-5);
  }
  // Comes last because it closes the descriptors the child inherited.
  setStdio(vars, 1);
  return 0;
}

// Takes the process off the list first, so the counts below leave it out, yet the object is needed
// until its status has been recorded. taskCompletes runs after the delete, as it may start the
// next child.
void JobMgr::masterTaskExit(StarterProcess* process) {
  vd::roadMark("program-ended", step() ? step()->id().c_str() : "");
  processes_.delete_elem(process);
  dprintfx(D_STARTER, "%s Task process (%d) exited, process_count=%d.\n", Starter::step_id, process->pid(),
           processes_.count());
  // The exit timer keeps running while other children remain, since they may still need the
  // SIGKILL from killStep.
  if (processes_.count() == 0) cancelExitTimer();
  status_mgr_->masterTaskCompleted(static_cast<TaskProcess*>(process));
  // Must come before taskCompletes, because the epilogs started there take their environment from
  // env_.
  env_.setMasterExitStatus(process->waitStatus(), status_file_);
  delete process;
  taskCompletes();
}

// Follows masterTaskExit but stores no exit status in env_, which holds the master's alone.
void JobMgr::taskExit(StarterProcess* process) {
  processes_.delete_elem(process);
  TaskProcess* tp = static_cast<TaskProcess*>(process);
  dprintfx(D_STARTER, "%s Task process (%d) exited, process_count=%d, task id=%d.\n", Starter::step_id,
           process->pid(), processes_.count(), tp->instance() ? tp->instance()->taskId() : -1);
  if (processes_.count() == 0) cancelExitTimer();
  status_mgr_->taskCompleted(tp);
  delete process;
  taskCompletes();
}

int JobMgr::taskCompletes() { return cleanupJob(); }

// The common entry to the end of the step, reached after a task's exit, from terminateStep with no
// processes, and from recovery. The machine daemon is told that the user's tasks are over before
// an epilog starts.
int JobMgr::cleanupJob() {
  if (Starter::theStarter) Starter::theStarter->stepProcessesEnded();
  if (Starter::theStarter && step_) {
    UserTasksTerminatedOutboundTransaction* tx = new UserTasksTerminatedOutboundTransaction(step_->id());
    // Holds the transaction across the enqueue call, so it cannot disappear before this method is
    // done with it.
    tx->get_ref("JobMgr::cleanupJob");
    Starter::theStarter->enqueueToStartd(tx);
    tx->rel_ref("JobMgr::cleanupJob");
  }
  cleanupTaskProcessAttrs();
  return runUeEpilog();
}

// Returns as soon as the epilog is started; ueEpilogExit then goes on to runEpilog. When it is not
// due, has no program or cannot be started, runEpilog is called directly, so the chain does not
// stop here.
int JobMgr::runUeEpilog() {
  Credential* cred = credential();
  string user = cred ? cred->userName() : string();
  string path = configValue("JOB_USER_EPILOG");
  if (!status_mgr_->ueEpilogDue()) return runEpilog();
  if (path.length() == 0) {
    dprintfx(D_ALWAYS, "%s User environment epilog not run, no program was specified.\n", Starter::step_id);
    // Marked complete even though nothing ran, so that it no longer counts as due.
    status_mgr_->ueEpilogComplete(static_cast<StarterProcess*>(nullptr));
    return runEpilog();
  }
  StarterProcess* p = new StarterProcess(this, StarterProcess::kUeEpilog);
  EnvArray env = env_.getEpilogEnv(cred->uid());
  dprintfx(D_STARTER, "%s Using setpenv to start user environment epilog, \"%s\", for user %s.\n", Starter::step_id,
           path.c_str(), user.c_str());
  if (p->setpenv(nullptr, -1, nullptr, user.c_str(), 1, env.data(), path.c_str()) != 0) {
    int err = errno;
    delete p;
    string msg;
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n",
                 program_name_, "user environment epilog", err, strerror(err));
    // The failure is recorded with its message, and the administrator's epilog still runs.
    status_mgr_->ueEpilogComplete(msg);
    return runEpilog();
  }
  addProcess(p);
  return 0;
}

void JobMgr::ueEpilogExit() {
  StarterProcess* p = findProcess(StarterProcess::kUeEpilog);
  // Without a listed user epilog there is nothing to finish, and the chain is not advanced a
  // second time.
  if (!p) return;
  processes_.delete_elem(p);
  dprintfx(D_STARTER, "%s User environment epilog process (%d) exited, process_count=%d.\n", Starter::step_id,
           p->pid(), processes_.count());
  status_mgr_->ueEpilogComplete(p);
  delete p;
  runEpilog();
}

// Follows the pattern of runUeEpilog one stage later: the ways without a child go to disableRyAcct
// at once, otherwise epilogExit does so when the child ends.
int JobMgr::runEpilog() {
  string path = configValue("JOB_EPILOG");
  // Needs the owner's credentials to look at the file, so it has to run before they are removed on
  // the next line.
  cleanupStdErr();
  if (Credential* cred = credential()) cred->removeCredentials();
  if (!status_mgr_->epilogDue()) return disableRyAcct();
  if (path.length() == 0) {
    dprintfx(D_ALWAYS, "%s Epilog not run, no program was specified.\n", Starter::step_id);
    status_mgr_->epilogComplete(static_cast<StarterProcess*>(nullptr));
    return disableRyAcct();
  }
  StarterProcess* p = new StarterProcess(this, StarterProcess::kEpilog);
  // Security: the epilog runs as the Vandrel account and gets no
  // variable the user chose.
  EnvArray env = env_.getAdminEpilogEnv();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  FileDesc* fds[3] = {nullptr, nullptr, nullptr};
  int pid = p->spawnve(nullptr, 3, fds, path.c_str(), argv, env.data());
  // spawnve returns the pid, so zero and negative values both count as failure here, while setpenv
  // reports failure with a nonzero result.
  if (pid <= 0) {
    int err = errno;
    delete p;
    string msg;
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n",
                 program_name_, "epilog", err, strerror(err));
    status_mgr_->epilogComplete(msg);
    return disableRyAcct();
  }
  addProcess(p);
  return 0;
}

// The last link of the chain: the result is recorded while the process object still exists, and
// then accounting is turned off.
void JobMgr::epilogExit() {
  StarterProcess* p = findProcess(StarterProcess::kEpilog);
  if (!p) return;
  processes_.delete_elem(p);
  dprintfx(D_STARTER, "%s Epilog process (%d) exited, process_count=%d.\n", Starter::step_id, p->pid(),
           processes_.count());
  status_mgr_->epilogComplete(p);
  delete p;
  disableRyAcct();
}
