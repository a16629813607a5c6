// Checkpoints of a serial step: the checkpoint program next to the
// running master, its files, and what follows its end.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "starter/job_mgr.h"
#include "starter/starter.h"
#include "starter/starter_process.h"
#include "starter/status_mgr.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/step.h"
#include "vdapi/model/task_instance.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/proc/ckpt_files.h"

void JobMgr::runCkptOrder(CkptParms* parms) {
  // Kept on the step because enforceActionAfterCkpt reads it once the checkpoint is over, to
  // decide whether the step ends.
  step_->setCkptPendingType(parms->ckptType());
  if (status_mgr_->okayToCkpt() != 1) return;
  string text;
  if (status_mgr_->requestCkpt(static_cast<int>(time(nullptr)), text)) {
    runCkptProcess(parms->ckptType());
    status_mgr_->saveCkptStartData();
  } else {
    status_mgr_->returnCkptStartFailure(text);
  }
}

void JobMgr::refuseCkptOrder() {
  string text;
  dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 6, 13,
               "%s: Request to checkpoint job step %s is ignored because the job step is not running, current state = "
               "%s.\n",
               program_name_, step_->id().c_str(), "READY");
  status_mgr_->returnCkptStartFailure(text);
}

string JobMgr::ckptFileBase() {
  StepVars& vars = stepVars();
  const string& file = vars.ckptFile();
  // With the folder "/ckpt", "job1" becomes "/ckpt/job1", while "/tmp/job1" is used unchanged.
  return file.c_str()[0] == '/' ? file : vars.ckptDir() + "/" + file;
}

// Checkpoints alternate between two files, so the previous one is not the target of the new write.
// Tag 0 gives ".1" as the next file and ".0" as the older; any other tag, a negative one included,
// gives ".0" and ".1".
void JobMgr::setCkptFileNames(string& ckpt, string& err, string& old) {
  string base = ckptFileBase();
  int tag = vd::getCkptFileTag(base.c_str());
  int n = tag == 0 ? 1 : 0;
  ckpt = base + "." + string(n);
  old = base + "." + string(1 - n);
  err = base + ".err";
}

void JobMgr::setRestartFileNames(string& ckpt, string& err) {
  string base = ckptFileBase();
  int tag = vd::getCkptFileTag(base.c_str());
  // A restart reads the file the tag names, not the other one as a new checkpoint does; a negative
  // tag falls back to ".0".
  ckpt = base + "." + string(tag < 0 ? 0 : tag);
  err = base + ".err";
}

// Every failure here goes to ckptFailed and returns, leaving the master untouched. Only a
// successful spawn marks the checkpoint as in progress, so the failure paths have no mark to undo.
void JobMgr::runCkptProcess(int type) {
  TaskProcess* master = nullptr;
  UiLink<StarterProcess>* cursor = nullptr;
  while (StarterProcess* p = processes_.next(cursor)) {
    if (p->startupFailed() || p->kind() != StarterProcess::kMasterTask) continue;
    TaskProcess* tp = static_cast<TaskProcess*>(p);
    // The loop does not stop at a match: the last master entry that did not fail at start-up
    // decides, and it resets the result to null if its instance is not in state 2.
    master = tp->instance() && tp->instance()->state() == 2 ? tp : nullptr;
  }
  string msg;
  if (!master) {
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 6, 13,
                 "%s: Request to checkpoint job step %s is ignored because the job step is not running, current state "
                 "= %s.\n",
                 program_name_, step_->id().c_str(), "READY");
    status_mgr_->ckptFailed(msg);
    return;
  }
  string crid(master->crid());
  string ckpt, err, old;
  setCkptFileNames(ckpt, err, old);
  // Types 2 and up are those for which enforceActionAfterCkpt may end the step; with 1 or less the
  // master keeps running.
  const char* flag = type > 1 ? "terminate" : "continue";
  CkptStarterProcess* p = new CkptStarterProcess(this, string("vdckptstarter"));
  FileDesc* null_in = FileDesc::open("/dev/null", O_RDONLY);
  if (!null_in) {
    int e = errno;
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n",
                 program_name_, "/dev/null", 0, e, strerror(e));
    delete p;
    status_mgr_->ckptFailed(msg);
    return;
  }
  if (p->initPipe() < 0) {
    int e = errno;
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 1, 5, "%s: Cannot create pipe for %s. errno=%d [%s]\n",
                 program_name_, "vdckptstarter", e, strerror(e));
    delete null_in;
    delete p;
    status_mgr_->ckptFailed(msg);
    return;
  }
  string program = programDir() + "/vdckptstarter";
  char* argv[] = {const_cast<char*>("vdckptstarter"), const_cast<char*>(ckpt.c_str()),
                  const_cast<char*>(err.c_str()),   const_cast<char*>(old.c_str()),
                  const_cast<char*>(flag),           const_cast<char*>(crid.c_str()),
                  nullptr};
  dprintfx(D_STARTER,
           "%s Using execv to start checkpoint process, ckpt file=%s, err file=%s, old file=%s, flag=%s, crid=%s\n",
           Starter::step_id, ckpt.c_str(), err.c_str(), old.c_str(), flag, crid.c_str());
  // Standard output and standard error share one pipe end, so the starter gets both as a single
  // stream.
  FileDesc* fds[3] = {null_in, p->processPipe(1), p->processPipe(1)};
  int pid = p->spawnv(nullptr, 3, fds, program.c_str(), argv);
  delete null_in;
  if (pid <= 0) {
    int e = errno;
    delete p;
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n",
                 program_name_, "vdckptstarter", e, strerror(e));
    status_mgr_->ckptFailed(msg);
    return;
  }
  status_mgr_->setCkptInProgress(1);
  addProcess(p);
  // The starter's own copy of the child's end must be closed, or reading the pipe would never
  // reach end of file.
  p->closePipe(1);
  dprintfx(D_ALWAYS, "%s Checkpoint program, %s, started (pid=%d process count=%d).\n", Starter::step_id,
           program.c_str(), pid, processes_.count());
}

// Runs in the forked child, first moving it to a process group of its own. Failures use _exit, so
// that exit handlers and buffers inherited from the starter are not run or flushed a second time.
int JobMgr::initCkptProcess() {
  setpgid(0, getpid());
  Credential* cred = credential();
  // The parent's thread runs as the owner; the group steps need root.
  if (geteuid() != 0 && syscall(SYS_setresuid, -1, 0, -1) != 0) _exit(1);
  // Supplementary groups come first, while the effective uid is still 0; after the switch to the
  // owner's uid below they could no longer be set.
  if (!cred || cred->setProcessCredentials(Credential::kSetGroups) != 0) _exit(3);
  // Security: the group ids too, so that the program never keeps root's
  // group.
  if (cred->setProcessCredentials(Credential::kSetGids | Credential::kSetUids) != 0) _exit(1);
  return 0;
}

void JobMgr::ckptStarterExit(StarterProcess* process) {
  // Removed before the count at the end, so that zero there means no other child is left. The
  // delete waits until the status manager has taken what it needs from the process.
  processes_.delete_elem(process);
  dprintfx(D_STARTER, "%s Checkpoint start process (%d) exited, process_count=%d.\n", Starter::step_id,
           process->pid(), processes_.count());
  status_mgr_->setCkptInProgress(0);
  status_mgr_->ckptStarterCompleted(static_cast<CkptStarterProcess*>(process));
  delete process;
  // The master ended while the checkpoint ran.
  if (processes_.count() == 0) cleanupJob();
}

// A flush that waited for the checkpoint takes precedence over the pending type. Otherwise the
// type decides: 2 to 4 end the step only when rc is 0, 5 ends it in either case, and others let it
// run on. With armTimer set and rc 0, no signal is sent at once; killStep follows if the exit
// timer runs out.
void JobMgr::enforceActionAfterCkpt(int rc, int armTimer) {
  if (status_mgr_->flushAfterCkpt()) {
    status_mgr_->setFlushAfterCkpt(0);
    vacateOrder();
  } else {
    switch (step_->ckptPendingType()) {
      case 2:
        if (rc == 0) {
          status_mgr_->stepTerminated(13);
          if (armTimer) {
            armExitTimer();
          } else {
            terminateStep(15);
          }
        }
        break;
      case 3:
      case 4:
        if (rc == 0) {
          status_mgr_->stepTerminated(15);
          if (armTimer) {
            armExitTimer();
          } else {
            terminateStep(10);
          }
        }
        break;
      case 5:
        status_mgr_->stepTerminated(15);
        // A failed checkpoint gets no waiting time: rc 1 with armTimer 1 goes straight to
        // terminateStep(10).
        if (rc == 0 && armTimer) {
          armExitTimer();
        } else {
          terminateStep(10);
        }
        break;
      default:
        break;
    }
  }
  // Cleared on every path, so that a later call does not act on this order's type again.
  step_->setCkptPendingType(0);
}
