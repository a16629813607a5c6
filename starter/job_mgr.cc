#include "starter/job_mgr.h"

#include <unistd.h>

#include "starter/starter.h"
#include "starter/starter_process.h"
#include "starter/status_mgr.h"
#include "vdapi/model/step.h"

JobMgr* JobMgr::create(Job*, Step*, bool) { return nullptr; }

JobMgr::JobMgr(Job* job, Step* step) : job_(job), step_(step) {
  if (step_) master_task_ = step_->masterTask();
  if (Starter::theStarter) program_name_ = Starter::theStarter->baseName();
  status_mgr_ = new StatusMgr(step_, status_file_, this);
}

JobMgr::~JobMgr() { delete status_mgr_; }

void JobMgr::runSlaveTask(int fd, int) {
  if (fd >= 0) ::close(fd);
}

void JobMgr::startupFailure(string& msg, const char* path) {
  vd::sendStartupFailure(path ? path : "", msg);
  _exit(255);
}

int JobMgr::getFullJob() {
  full_job_ = job_;
  return 0;
}
