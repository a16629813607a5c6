// JobMgr: the job manager that runs one step inside the starter. The step
// passes through a chain of links (accounting start, prolog, directory and
// credential checks, staging, user-environment prolog, privilege check,
// the user's program, epilogs, accounting stop); each link that runs a
// child returns to the dispatcher, and the chain goes on in that child's
// exit handler. A link returns 1 when its part has finished without
// leaving a child running (or the step was failed), 0 when a child was
// started. masterSetup alone returns 1 on failure and 0 to go on.
//
// The links live by family: job_mgr_setup.cc (runJob to setupComplete),
// job_mgr_run.cc (the user's program to the end), job_mgr_limits.cc (the
// child's limits, umask and standard files; limit notices),
// job_mgr_orders.cc (orders, termination, the exit timer),
// job_mgr_failures.cc (start-up failures, start-up mail),
// job_mgr_recovery.cc, job_mgr_ckpt.cc, job_mgr_acct.cc. The managers of
// each job type are serial_mgr.h and parallel_mgr.h.
#ifndef STARTER_JOB_MGR_H
#define STARTER_JOB_MGR_H

#include <vector>

#include "common/ui_list.h"
#include "common/vector.h"
#include "starter/environment.h"
#include "vdapi/base/vd_string.h"
#include "vdapi/framework/single_net_process.h"
#include "vdapi/sync/timer.h"

class CkptParms;
class Credential;
class FileDesc;
class Job;
class JobMgr;
class JobStep;
class LocalMailer;
class Mailer;
class PrologProcess;
class StarterProcess;
class StatusFile;
class StatusMgr;
class Step;
class StepVars;
class Task;
class TaskInstance;
class TaskProcess;
class VdMachine;

// Posted on the starter's loop when the exit timer fires: killStep.
class ExitTimerEvent : public VdSingleNetProcess::LoopEvent {
 public:
  explicit ExitTimerEvent(JobMgr* mgr);
};

class JobMgr {
 public:
  // The exit timer's wait for the children after a signal.
  static constexpr int kExitTimerMs = 120000;

  // The manager for `step`'s job type (a serial one under recovery), or
  // null when none runs that type.
  static JobMgr* create(Job* job, Step* step, bool recovery);

  JobMgr(Job* job, Step* step);
  virtual ~JobMgr();
  JobMgr(const JobMgr&) = delete;
  JobMgr& operator=(const JobMgr&) = delete;

  // Starts the step; recovers it under -r.
  virtual int runJob();
  virtual void jobRecovery();

  // The table of operations, in order.
  virtual const char* jobType() = 0;
  virtual void initiateExecOrder() {}
  virtual void sendStartupMail() {}
  virtual void runSlaveTask(int fd, int command);
  virtual void cleanupStdErr();
  virtual void readPipeFromTask(TaskProcess*) {}
  virtual int hardLimitSignal() { return 9; }
  virtual void startupFailure(string& msg, const char* path);
  virtual void registerMaster() {}
  virtual void buildHostList();
  virtual int initMasterTask();
  virtual void vacateOrder();
  virtual void removeOrder();
  virtual void rejectOrder();
  virtual void flushOrder();
  virtual void killOrder();
  virtual void suspendOrder();
  virtual void resumeOrder();
  // JobPreempt 95 and JobResume 96 (a preemption by suspension): the
  // status manager reports the step Preempted, and its processes stay
  // stopped until the resume, apart from a suspension of the machine's,
  // which neither order ends.
  virtual void preemptOrder();
  virtual void unpreemptOrder();
  virtual void completeOrder();
  virtual void ckptOrder(CkptParms*) {}
  virtual void softCkptLimitExceeded() {}
  virtual void updateTaskPids(int*, int) {}
  virtual int getFullJob();
  virtual int prologsComplete();
  virtual int setupComplete();
  virtual int masterSetup(VdMachine* schedd);
  virtual int taskCompletes();
  virtual int runMaster();
  virtual int terminateStep(int sig);
  virtual int terminateTasks(int sig);
  virtual void setCkptVars() {}
  virtual void setupTaskProcessAttrs();
  virtual void cleanupTaskProcessAttrs();
  virtual int cleanupJob();
  virtual string* setRestartData() { return nullptr; }

  // The child side of each kind of child (run in the forked child before
  // the program; 0 goes on; a failure ends the child with _exit itself)
  // and the exit handlers, by kind.
  virtual int initRYAcct();
  virtual int initProlog();
  virtual int initUeProlog();
  virtual int initCheckPriv();
  virtual int initTask();
  virtual int initEpilog();
  virtual int initUeEpilog();
  virtual int initCkptProcess();
  virtual void ryAcctEnableExit();
  virtual void prologExit();
  virtual void uePrologExit();
  virtual void checkPrivExit();
  virtual void masterTaskExit(StarterProcess* process);
  virtual void taskExit(StarterProcess* process);
  virtual void epilogExit();
  virtual void ueEpilogExit();
  virtual void ryAcctDisableExit();
  virtual void ckptStarterExit(StarterProcess* process);

  // Limit notices (JobLimit 78) and a child's start-up failure (87).
  virtual void softLimitExceeded(int type);
  virtual void hardLimitExceeded(int type);
  virtual void childStartupFailure(int pid, const string& message);
  virtual void enforceActionAfterCkpt(int rc, int armTimer);

  // Ends the step with `msg` and final state `code` (12 becomes 15 once
  // more than one task has started), then terminateStep(15). 1.
  int stepError(string& msg, int code);
  // The last link: the final report, then the starter exits 0.
  [[noreturn]] void stepComplete();

  // A checkpoint order of a serial step; a refusal answered to the
  // machine daemon with a start-failure record.
  void runCkptOrder(CkptParms* parms);
  void refuseCkptOrder();
  // Starts the checkpoint program next to the running master.
  void runCkptProcess(int type);
  // The checkpoint files: the base (the step's file, under its checkpoint
  // folder when relative), the next file, the error file and the older
  // file; the restart's file.
  string ckptFileBase();
  void setCkptFileNames(string& ckpt, string& err, string& old);
  void setRestartFileNames(string& ckpt, string& err);

  // A new mailer with the start-up mail's recipients, subject and head;
  // the caller adds its lines, sends and deletes it.
  Mailer* startupMailHeader();

  // Puts a child just started on the process list; while the step is
  // suspended or preempted the child is stopped at once, until the resume.
  void addProcess(StarterProcess* p);
  // The children on the list that still run (not marked, not yet reaped).
  int liveProcessCount();

  // Signals, termination and the exit timer.
  void signalStep(int sig);
  void signalMaster(int sig);
  void signalCkptStarter(int sig);
  void terminateProcesses(int sig);
  void killStep();
  void armExitTimer();
  void cancelExitTimer();

  // The cluster's switch-table mode (VdCluster::switchTableMode); in
  // modes 0 and 1 the machine daemon loads and unloads the tables.
  static int switchTableMode();
  static bool startdHandlesSwitchTable() { return switchTableMode() == 0 || switchTableMode() == 1; }

  Job* job() const { return job_; }
  Job* fullJob() const { return full_job_; }
  Step* step() const { return step_; }
  JobStep* jobStep() const;
  StepVars& stepVars() const;
  Credential* credential() const;
  StatusMgr* statusMgr() const { return status_mgr_; }
  StatusFile* statusFile() const { return status_file_; }
  Task* masterTask() const { return master_task_; }
  UiList<StarterProcess>& processes() { return processes_; }
  Environment& environment() { return env_; }
  const string& runDir() const { return run_dir_; }
  const string& stagedExecutable() const { return staged_executable_; }
  const string& checkOutput() const { return check_output_; }
  // Where the error text of the queue daemon transactions goes.
  string& messageBuffer() { return msg_buffer_; }
  const Vector<string>& hostList() const { return host_list_; }
  // The privilege check's output arrived (the child's end may not yet).
  void checkPrivOutput();

 protected:
  // The links of the chain, by name.
  int enableRyAcct();
  int runProlog();
  int continueSetup();
  int runUeProlog();
  int runCheckPriv();
  int runUeEpilog();
  int runEpilog();
  int disableRyAcct();
  void buildTaskList();
  // The child side's limits, umask and standard files.
  void setProcessLimits(StepVars& vars);
  void setLimit(int index);
  void setUmask();
  void setStdio(StepVars& vars, int truncate);
  void openStd(int fd, const string& dir, const string& name, int flags);
  // The first process of `kind` in the process list, null when none.
  StarterProcess* findProcess(int kind, bool last = false);
  // A configuration value of this machine ("" when unset).
  static string configValue(const char* key);
  // The directory of the starter program (dirname of STARTER).
  static string programDir();
  // The check's exit handler once both its end and its output's end are in.
  void finishCheckPriv();
  // The master's command line: shell -c exec command args.
  string masterCommand();
  // The state of this machine's status record (-1 without one).
  int stepState();
  bool stepTerminated();

  Job* job_;
  Job* full_job_ = nullptr;
  Step* step_;
  StatusMgr* status_mgr_ = nullptr;
  StatusFile* status_file_ = nullptr;
  Task* master_task_ = nullptr;
  UiList<StarterProcess> processes_;
  std::vector<TaskInstance*> task_list_;  // by task id
  Vector<string> host_list_{10, 10};
  Environment env_;
  string run_dir_;
  string staged_executable_;
  Timer exit_timer_;
  ExitTimerEvent exit_event_;
  const char* program_name_ = "";
  PrologProcess* ue_prolog_ = nullptr;
  string check_output_;
  string msg_buffer_;
  // The privilege check's child and whether its end and its output's end
  // have been seen.
  StarterProcess* check_priv_ = nullptr;
  FileDesc* check_pipe_ = nullptr;
  bool check_ended_ = false;
  bool check_output_done_ = false;
  // Between a suspend order and the resume order.
  bool suspended_ = false;
  // Between a preempt order and the resume order.
  bool preempted_ = false;
};

#endif
