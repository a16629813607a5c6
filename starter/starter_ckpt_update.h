// StarterCkptUpdateData: a checkpoint record that the step's own program
// sends to the child socket. A request is asked of the machine daemon
// through the status manager; start, end and start-failure records are
// kept in the step's status file as they apply and forwarded to the
// machine daemon, which passes them on to the queue daemon.
#ifndef STARTER_STARTER_CKPT_UPDATE_H
#define STARTER_STARTER_CKPT_UPDATE_H

#include "vdapi/model/ckpt_update_data.h"

class JobMgr;

class StarterCkptUpdateData : public CkptUpdateData {
 public:
  explicit StarterCkptUpdateData(JobMgr* mgr) : mgr_(mgr) {}
  // Sets the accepted word (1 accepted by the machine daemon, 0 not).
  int requestCkpt(Step* step) override;
  int processCkptStart(Step* step) override;
  int processCkptEnd(Step* step) override;
  int processCkptStartFail(Step* step) override;

 private:
  JobMgr* mgr_;
};

#endif
