// StatusMgr: the step's state on this machine and its task instances',
// what is reported at once to the machine daemon (StarterStatus 63) and
// what waits for the step's end, the texts about prologs, epilogs and the
// user's program, what a restarted starter needs (the status file), and
// the starter's side of checkpoints. One per step, on the starter's
// thread.
//
// Reporting: a state reached by setupComplete, taskStarted,
// allTasksStarted or readyTasks is reported when it differs from the one
// before and the step is not preempted (18); stepPreempt and stepUnpreempt
// report their change; stepComplete always reports. Everything else is
// learnt from the report of stepComplete.
#ifndef STARTER_STATUS_MGR_H
#define STARTER_STATUS_MGR_H

#include "common/simple_vector.h"
#include "vdapi/base/vd_string.h"
#include "vdapi/proc/status_file.h"

class CkptStarterProcess;
class CkptUpdateData;
class Environment;
class JobMgr;
class StarterProcess;
class Status;
class Step;
class TaskInstance;
class TaskProcess;
class VdSwitchTable;

class StatusMgr {
 public:
  // The kinds of the status file's records written here.
  enum RecordKind : int {
    kRyAcctRecord = 7,
    kEpilogDueRecord = 8,
    kUeEpilogDueRecord = 9,
    kSwitchTableRecord = 10,
    kCkptFlagRecord = 19,
    kCkptStartRecord = 20,
    kCkptEndRecord = 21,
    kCkptRcRecord = 22,
    kRsetRecord = 25,
    kAdapterWindowRecord = 104,
    kRsetListRecord = 106,
  };
  // Prolog outcomes.
  enum PrologOutcome : int { kPrologNotRun = 0, kPrologNotStarted = 1, kPrologEnded = 2 };

  StatusMgr(Step* step, StatusFile* file, JobMgr* mgr);
  StatusMgr(const StatusMgr&) = delete;
  StatusMgr& operator=(const StatusMgr&) = delete;

  // Finds the status record, gives every task instance state 0.
  void stepInitialization();
  // This machine's entry of the step's machine list (found by machine
  // name as nameCompare compares, cached); null when the list has none.
  Status* statusRec();
  void setStatusFile(StatusFile* file) { file_ = file; }

  // Prologs: once one has run, its epilog is due.
  void prologProcessingStarted();
  void uePrologProcessingStarted();
  // A prolog's end: its usage, its exit code in `env`, and the verdict:
  // 1 when it ended with 0 (or the step already ended), else 0 with the
  // step in 13 and the text on the status record. The texts name the
  // configured program (JOB_PROLOG, JOB_USER_PROLOG; the epilogs'
  // JOB_EPILOG, JOB_USER_EPILOG), else the program the child ran.
  int prologComplete(StarterProcess* process, Environment* env);
  int uePrologComplete(StarterProcess* process, Environment* env);
  void setPrologOutcome(int outcome) { prolog_outcome_ = outcome; }
  void setUePrologOutcome(int outcome) { ue_prolog_outcome_ = outcome; }
  int prologOutcome() const { return prolog_outcome_; }
  int uePrologOutcome() const { return ue_prolog_outcome_; }

  // State 2, every task instance 1, reported. 1 when the report could
  // not be sent.
  int setupComplete();
  void setTasksStatus(int code);
  void taskStarted(TaskInstance* instance);
  void allTasksStarted();
  // The master task runs: taskStarted, then the start-up mail when the
  // step's notification asks for it.
  void masterRunning(TaskInstance* instance);
  void readyTasks();
  void masterTaskCompleted();
  // The master task's end, judged by its wait status.
  void masterTaskCompleted(TaskProcess* process);
  // A task of a parallel step ended; the step's state is not changed.
  void taskCompleted(TaskProcess* process);

  void changeStepState(int code);
  void changeTaskState(TaskInstance* instance, int code);

  // The step state for a program of the step that could not be started
  // (the failure's text is `text`).
  int processStartupFailed(StarterProcess* process, const string& text);

  // Epilogs: due flags, saved at once.
  void runEpilog(int due);
  void runUeEpilog(int due);
  int epilogDue() const { return epilog_due_; }
  int ueEpilogDue() const { return ue_epilog_due_; }
  void epilogComplete(StarterProcess* process);
  void ueEpilogComplete(StarterProcess* process);
  // An epilog that could not be run: not due any more, `text` on the
  // status record.
  void epilogComplete(const string& text);
  void ueEpilogComplete(const string& text);

  // Exclusive-use accounting, the switch table, resource sets.
  void ryAcctEnabled();
  void ryAcctDisabled();
  void ryAcctFailed(const string& text);
  int ryAcctOn() const { return ry_acct_; }
  void switchTableLoaded(VdSwitchTable* table, int key);
  void switchTableUnloaded();
  int switchTable() const { return switch_table_; }
  // The window ids of the adapter windows of `key`; the vector is the
  // manager's and refilled by each call.
  SimpleVector<int>& adapterWindowList(int key);
  SimpleVector<StatusFile::_adapter_window>& adapterWindows() { return adapter_windows_; }
  void rsetAllocated(const string& list);
  void rsetFreed();
  int rset() const { return rset_; }
  const string& rsetList() const { return rset_list_; }

  // The job manager's end states.
  void stepTerminated(int code);
  void stepTerminated(const string& text, int code);
  // A soft limit notice: `count` above 0 asks for termination (the
  // limit-exceeded flag); the text goes on the status record and the log.
  void softLimitExceeded(const string& text, int count);
  // The step's end: the starter's usage, the state saved before a
  // preemption, the report. The report's bytes are recorded first in the
  // step's final status file (vd::starterFinalStatusPath), so that a
  // machine daemon that never gets the report can still take it.
  int stepComplete();

  void stepPreempt();
  void stepUnpreempt();
  void stepSuspended();
  void stepResumed();

  // Sends StarterStatus with the step as it is now. 1 when not sent.
  int sendStatusStartd(bool final = false);

  // A restarted starter's flags from the status file: the epilogs due,
  // accounting, the switch table and its windows, the resource set and
  // its list. A kind never saved leaves its flag 0. 0, or 1 when the file
  // could not be read.
  int restore();

  // Checkpoints. okayToCkpt: 1 when the step runs and no checkpoint is
  // pending; a refusal sends a start-failure record. requestCkpt asks the
  // machine daemon (CkptUpdate, request event): true when it accepted,
  // else false with the reason in `error`.
  int okayToCkpt();
  bool requestCkpt(int startTime, string& error);
  void returnCkptStartFailure(const string& text);
  void ckptFailed(const string& text);
  void ckptStarterCompleted(CkptStarterProcess* process);
  void saveCkptStartData();
  void saveCkptEndData(int endTime, int returnCode);
  int ckptInProgress() const { return ckpt_in_progress_; }
  void setCkptInProgress(int v) { ckpt_in_progress_ = v; }
  int waitingForCkpt() const { return waiting_for_ckpt_; }
  void setWaitingForCkpt(int v) { waiting_for_ckpt_ = v; }
  int softCkptLimit() const { return soft_ckpt_limit_; }
  void setSoftCkptLimit(int v) { soft_ckpt_limit_ = v; }
  int hardCkptLimit() const { return hard_ckpt_limit_; }
  void setHardCkptLimit(int v) { hard_ckpt_limit_ = v; }
  int flushAfterCkpt() const { return flush_after_ckpt_; }
  void setFlushAfterCkpt(int v) { flush_after_ckpt_ = v; }

  // Reports made so far (StarterStatus transactions created), and
  // checkpoint records sent (CkptUpdate transactions created).
  int reports() const { return reports_; }
  int ckptRecordsSent() const { return ckpt_records_; }
  int savedState() const { return saved_state_; }
  int startedTasks() const { return started_tasks_; }
  int limitExceeded() const { return limit_exceeded_; }
  void setLimitExceeded(int v) { limit_exceeded_ = v; }
  int errorMail() const { return error_mail_; }
  void setErrorMail(int v) { error_mail_ = v; }
  // The text on the status record at `level` (1 information, 2 error).
  void setMessage(const string& text, int level);
  // Sends `record` (CkptUpdate 93) to the machine daemon. 1 when it was
  // given up.
  int sendCkptRecord(CkptUpdateData* record);
  // Clears the step's checkpointing flag and checkpoint start time.
  void clearStepCkpt();

 private:
  template <class F>
  void forEachInstance(F f);
  // Reports when `before` differs from the current state and the step is
  // not preempted.
  void reportIfChanged(int before);
  void save(int kind, int value);
  void addUsage(StarterProcess* process);
  // The judgment of a task's end shared by the master and the parallel
  // tasks; the state the step should take (11 or 13).
  int judgeTaskEnd(TaskProcess* process, bool master);

  int prolog_outcome_ = 0;
  int ue_prolog_outcome_ = 0;
  int prolog_status_ = 0;
  int ue_prolog_status_ = 0;
  int epilog_due_ = 0;
  int ue_epilog_due_ = 0;
  int ry_acct_ = 0;
  int switch_table_ = 0;
  int rset_ = 0;
  int started_tasks_ = 0;
  int limit_exceeded_ = 0;
  int error_mail_ = 0;
  Step* step_;
  Status* status_ = nullptr;
  int saved_state_ = 0;
  StatusFile* file_;
  JobMgr* mgr_;
  int ckpt_in_progress_ = 0;
  int waiting_for_ckpt_ = 0;
  int soft_ckpt_limit_ = 0;
  int hard_ckpt_limit_ = 0;
  int flush_after_ckpt_ = 0;
  SimpleVector<StatusFile::_adapter_window> adapter_windows_{0, 5};
  SimpleVector<int> window_list_{0, 5};
  string rset_list_;
  // The instances allTasksStarted started together: a change of one is a
  // change of all while they stay marked.
  SimpleVector<TaskInstance*> started_together_{0, 5};
  int reports_ = 0;
  int ckpt_records_ = 0;
};

#endif
