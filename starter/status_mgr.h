// StatusMgr: the step's state on this machine and its task instances',
// what is reported at once to the machine daemon (StarterStatus 63) and
// what waits for the step's end. One per step, on the starter's thread.
//
// Reporting: a state reached by setupComplete, taskStarted,
// allTasksStarted or readyTasks is reported when it differs from the one
// before and the step is not preempted (18); stepPreempt and stepUnpreempt
// report their change; stepComplete always reports. Everything else is
// learnt from the report of stepComplete.
#ifndef STARTER_STATUS_MGR_H
#define STARTER_STATUS_MGR_H

#include "vdapi/base/vd_string.h"

class JobMgr;
class Status;
class StatusFile;
class Step;
class TaskInstance;

class StatusMgr {
 public:
  StatusMgr(Step* step, StatusFile* file, JobMgr* mgr);

  // Finds the status record, gives every task instance state 0.
  void stepInitialization();
  // This machine's entry of the step's machine list (found by machine
  // name as nameCompare compares, cached); null when the list has none.
  Status* statusRec();

  // State 2, every task instance 1, reported. 1 when the report could
  // not be sent.
  int setupComplete();
  void setTasksStatus(int code);
  void taskStarted(TaskInstance* instance);
  void allTasksStarted();
  void readyTasks();
  void masterTaskCompleted();

  void changeStepState(int code);
  void changeTaskState(TaskInstance* instance, int code);

  // The job manager's end states.
  void stepTerminated(int code);
  void stepTerminated(const string& text, int code);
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

  // Reports made so far (StarterStatus transactions created).
  int reports() const { return reports_; }
  int savedState() const { return saved_state_; }
  int startedTasks() const { return started_tasks_; }
  int limitExceeded() const { return limit_exceeded_; }
  void setLimitExceeded(int v) { limit_exceeded_ = v; }

 private:
  template <class F>
  void forEachInstance(F f);
  // Reports when `before` differs from the current state and the step is
  // not preempted.
  void reportIfChanged(int before);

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
  int reports_ = 0;
  StatusFile* file_;
  JobMgr* mgr_;
};

#endif
