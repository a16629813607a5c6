// ParallelMgr: the job manager of a parallel step (job type 1). On the
// master task's node it fetches the full job from the queue daemon
// (SendJobStep 88), reports READY (2) once set up and waits for
// InitiateExecutable (64) before the master starts; the parallel
// environment then starts tasks by passing descriptors over the step's
// descriptor socket (PassOpenSocket 76, SpawnParallelTaskManagerCmd 130).
// The step ends with its last task; the switch tables are the machine
// daemon's in modes 0 and 1, else the starter unloads the step's windows
// at its end. No parallel checkpoint exists here:
// a checkpoint order is answered with a start failure.
#ifndef STARTER_PARALLEL_MGR_H
#define STARTER_PARALLEL_MGR_H

#include "starter/job_mgr.h"

class VdSwitchAdapter;

class ParallelMgr : public JobMgr {
 public:
  using JobMgr::JobMgr;
  ~ParallelMgr() override;
  const char* jobType() override { return "PARALLEL"; }
  void initiateExecOrder() override;
  void sendStartupMail() override;
  void runSlaveTask(int fd, int command) override;
  int hardLimitSignal() override { return 15; }
  void registerMaster() override;
  void suspendOrder() override;
  void preemptOrder() override;
  void ckptOrder(CkptParms* parms) override;
  void softCkptLimitExceeded() override;
  void updateTaskPids(int* pids, int count) override;
  int getFullJob() override;
  int prologsComplete() override;
  int setupComplete() override;
  int taskCompletes() override;
  void setCkptVars() override;
  int cleanupJob() override;
  string* setRestartData() override;
  // Sends SwitchTableFailure (92) with the adapter's bad windows; nothing
  // when it has none.
  void reportAdapterFailure(VdSwitchAdapter* adapter);
  // The starter's share of the switch tables (modes other than 0 and 1):
  // every window the step loaded on each of this machine's switch
  // adapters is checked and cleaned through the adapter's hooks; an
  // adapter whose clean-up failed is reported.
  void unloadSwitchTable();

 private:
  // Whether this machine runs the step's master task.
  bool masterNode();
  // The first instance of this machine's parallel tasks with `id`, or
  // in `state` (id -1).
  TaskInstance* findTaskInstance(int id, int state);
  bool exit_timer_armed_ = false;
};

#endif
