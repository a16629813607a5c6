// SerialMgr: the job manager of a serial step (job type 0) and of a Sky
// Loom step (4): one master task on this machine. SkyloomMgr, for a step
// run on a Sky Loom front end, is defined but the starter never makes one.
#ifndef STARTER_SERIAL_MGR_H
#define STARTER_SERIAL_MGR_H

#include "starter/job_mgr.h"

class SerialMgr : public JobMgr {
 public:
  using JobMgr::JobMgr;
  const char* jobType() override { return "SERIAL"; }
  void sendStartupMail() override;
  int initMasterTask() override;
  void ckptOrder(CkptParms* parms) override;
  void softCkptLimitExceeded() override;
  void updateTaskPids(int* pids, int count) override;
  int taskCompletes() override;
  int terminateTasks(int sig) override;
  void setCkptVars() override;
  string* setRestartData() override;
};

class SkyloomMgr : public JobMgr {
 public:
  using JobMgr::JobMgr;
  const char* jobType() override { return "SKY LOOM"; }
  void sendStartupMail() override;
  int initMasterTask() override;
};

#endif
