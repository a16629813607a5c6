// JobMgr: the job manager that runs one step inside the starter. The step
// passes through a chain of links (prologs, checks, the user's program,
// epilogs); each link that runs a child returns to the dispatcher, and the
// chain goes on in that child's exit handler. A link returns 1 when its
// part has finished without leaving a child running (or the step was
// failed), 0 when a child was started.
//
// This file declares the manager's fields and its table of operations;
// the chain's links come with the serial, parallel and Sky Loom managers.
// Until one exists for a step's job type, create() gives null and the
// starter reports the step as not supported.
#ifndef STARTER_JOB_MGR_H
#define STARTER_JOB_MGR_H

#include "common/ui_list.h"
#include "common/vector.h"
#include "vdapi/base/vd_string.h"

class CkptParms;
class Job;
class StarterProcess;
class StatusFile;
class StatusMgr;
class Step;
class Task;
class TaskProcess;
class VdMachine;

class JobMgr {
 public:
  // The manager for `step`'s job type (a serial one under recovery), or
  // null when none runs that type.
  static JobMgr* create(Job* job, Step* step, bool recovery);

  JobMgr(Job* job, Step* step);
  virtual ~JobMgr();
  JobMgr(const JobMgr&) = delete;
  JobMgr& operator=(const JobMgr&) = delete;

  // Starts the step; recovers it under -r.
  virtual void runJob() {}
  virtual void jobRecovery() {}

  // The table of operations, in order.
  virtual const char* jobType() = 0;
  virtual void initiateExecOrder() {}
  virtual void sendStartupMail() {}
  virtual void runSlaveTask(int fd, int command);
  virtual void cleanupStdErr() {}
  virtual void readPipeFromTask(TaskProcess*) {}
  virtual int hardLimitSignal() { return 9; }
  virtual void startupFailure(string& msg, const char* path);
  virtual void registerMaster() {}
  virtual void buildHostList() {}
  virtual int initMasterTask() { return 0; }
  virtual void vacateOrder() {}
  virtual void removeOrder() {}
  virtual void rejectOrder() {}
  virtual void flushOrder() {}
  virtual void killOrder() {}
  virtual void suspendOrder() {}
  virtual void resumeOrder() {}
  virtual void completeOrder() {}
  virtual void ckptOrder(CkptParms*) {}
  virtual void softCkptLimitExceeded() {}
  virtual void updateTaskPids(int*, int) {}
  virtual int getFullJob();
  virtual int prologsComplete() { return 1; }
  virtual int setupComplete() { return 1; }
  virtual int masterSetup(VdMachine*) { return 1; }
  virtual int taskCompletes() { return 1; }
  virtual int runMaster() { return 1; }
  virtual int terminateStep(int) { return 1; }
  virtual int terminateTasks(int) { return 1; }
  virtual void setCkptVars() {}
  virtual void setupTaskProcessAttrs() {}
  virtual void cleanupTaskProcessAttrs() {}
  virtual int cleanupJob() { return 1; }
  virtual string* setRestartData() { return nullptr; }

  // The child side of each kind of child (run in the forked child before
  // the program; 0 goes on) and the exit handlers, by kind.
  virtual int initRYAcct() { return 0; }
  virtual int initProlog() { return 0; }
  virtual int initUeProlog() { return 0; }
  virtual int initCheckPriv() { return 0; }
  virtual int initTask() { return 0; }
  virtual int initEpilog() { return 0; }
  virtual int initUeEpilog() { return 0; }
  virtual int initCkptProcess() { return 0; }
  virtual void ryAcctEnableExit() {}
  virtual void prologExit() {}
  virtual void uePrologExit() {}
  virtual void checkPrivExit() {}
  virtual void masterTaskExit(StarterProcess*) {}
  virtual void taskExit(StarterProcess*) {}
  virtual void epilogExit() {}
  virtual void ueEpilogExit() {}
  virtual void ryAcctDisableExit() {}
  virtual void ckptStarterExit(StarterProcess*) {}

  // Limit notices (JobLimit 78) and a child's start-up failure (87).
  virtual void softLimitExceeded(int type) { (void)type; }
  virtual void hardLimitExceeded(int type) { (void)type; }
  virtual void childStartupFailure(int pid, const string& message) {
    (void)pid;
    (void)message;
  }
  virtual void enforceActionAfterCkpt(int rc, int action) {
    (void)rc;
    (void)action;
  }

  Job* job() const { return job_; }
  Job* fullJob() const { return full_job_; }
  Step* step() const { return step_; }
  StatusMgr* statusMgr() const { return status_mgr_; }
  StatusFile* statusFile() const { return status_file_; }
  Task* masterTask() const { return master_task_; }
  UiList<StarterProcess>& processes() { return processes_; }

 protected:
  Job* job_;
  Job* full_job_ = nullptr;
  Step* step_;
  StatusMgr* status_mgr_ = nullptr;
  StatusFile* status_file_ = nullptr;
  Task* master_task_ = nullptr;
  UiList<StarterProcess> processes_;
  Vector<string> host_list_{10, 10};
  string run_dir_;
  string staged_executable_;
  const char* program_name_ = "";
  string check_output_;
};

#endif
