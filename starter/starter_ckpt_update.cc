#include "starter/starter_ckpt_update.h"

#include "starter/job_mgr.h"
#include "starter/status_mgr.h"
#include "vdapi/model/step.h"

int StarterCkptUpdateData::requestCkpt(Step*) {
  string text;
  // A refusal leaves the step's checkpoint flags alone: they are set only
  // by an accepted request, so a refusal while a checkpoint runs must not
  // clear that checkpoint's.
  int accepted = mgr_->statusMgr()->requestCkpt(startTime(), text) ? 1 : 0;
  setWord(3, accepted);
  return accepted;
}

int StarterCkptUpdateData::processCkptStart(Step* step) {
  int rc = CkptUpdateData::processCkptStart(step);
  StatusMgr* sm = mgr_->statusMgr();
  sm->saveCkptStartData();
  sm->sendCkptRecord(this);
  return rc;
}

int StarterCkptUpdateData::processCkptEnd(Step* step) {
  StatusMgr* sm = mgr_->statusMgr();
  sm->setWaitingForCkpt(0);
  // A checkpoint program of the starter's own reports its end itself.
  if (sm->ckptInProgress()) return 1;
  int rc = CkptUpdateData::processCkptEnd(step);
  // The checkpoint is over: a later request may start the next one.
  sm->clearStepCkpt();
  if (event() == kEndCompleted && returnCode() == 0 && step) step->setCkptGoodTime(startTime());
  sm->saveCkptEndData(endTime(), returnCode());
  sm->sendCkptRecord(this);
  mgr_->enforceActionAfterCkpt(returnCode(), action());
  return rc;
}

int StarterCkptUpdateData::processCkptStartFail(Step* step) {
  int rc = CkptUpdateData::processCkptStartFail(step);
  StatusMgr* sm = mgr_->statusMgr();
  sm->clearStepCkpt();
  sm->sendCkptRecord(this);
  mgr_->enforceActionAfterCkpt(-1, 0);
  return rc;
}
