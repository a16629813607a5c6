#include "starter/job_mgr.h"

#include <unistd.h>

#include "starter/starter.h"
#include "starter/starter_process.h"
#include "starter/status_mgr.h"
#include "vdapi/model/step.h"
#include "vdapi/proc/starter_paths.h"
#include "vdapi/proc/status_file.h"

JobMgr* JobMgr::create(Job*, Step*, bool) { return nullptr; }

JobMgr::JobMgr(Job* job, Step* step) : job_(job), step_(step) {
  if (step_) master_task_ = step_->masterTask();
  if (Starter::theStarter) program_name_ = Starter::theStarter->baseName();
  // Opened now, while the effective uid owns the folder; every later save
  // goes through this descriptor whatever the identity then.
  if (step_ && Starter::theStarter) {
    status_file_ = new StatusFile(vd::starterStatusPath(step_->id()));
    status_file_->open();
  }
  status_mgr_ = new StatusMgr(step_, status_file_, this);
}

JobMgr::~JobMgr() {
  delete status_mgr_;
  delete status_file_;
}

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
