/*
 * Manages steps whose work is one master task, in a serial and a Skyloom form. Signals and
 * checkpoint orders go to that task's process or to the checkpoint program, and the task's end
 * leads to clean-up unless a checkpoint is still running. The Skyloom form has its own start-up
 * mail and adds two environment variables after the base initialisation.
 */
#include "starter/serial_mgr.h"

#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "starter/starter.h"
#include "starter/starter_process.h"
#include "starter/status_mgr.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/mail/mailer.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_instance.h"
#include "vdapi/model/task_vars.h"

namespace {

// One "label value" line of the start-up mail; the label is catalogued.
#define VD_MAIL_LINE(m, number, label, value)                           \
  do {                                                                   \
    string text_;                                                        \
    dprintfToBuf(text_, D_ALWAYS | D_NOHEADER | D_NLS, 20, number, label); \
    (m)->append_line("%18s %s\n", text_.c_str(), (value));              \
  } while (0)

}  // namespace

void SerialMgr::sendStartupMail() {
  Mailer* m = startupMailHeader();
  struct utsname u;
  uname(&u);
  string exe = master_task_ ? master_task_->taskVars().executable() : string();
  VD_MAIL_LINE(m, 5, "Executable:", exe.c_str());
  VD_MAIL_LINE(m, 6, "Job Step Type:", "NonParallel");
  VD_MAIL_LINE(m, 7, "Machine Name:", OfficialHostname.c_str());
  VD_MAIL_LINE(m, 8, "Architecture:", u.machine);
  VD_MAIL_LINE(m, 9, "Operating System:", u.sysname);
  m->send();
  delete m;
}

// The calling process enters its own pid in the master's instance, and is attached there if the
// configuration asks for it, before the base initialisation runs.
int SerialMgr::initMasterTask() {
  int pid = static_cast<int>(getpid());
  updateTaskPids(&pid, 1);
  return JobMgr::initMasterTask();
}

void SerialMgr::ckptOrder(CkptParms* parms) {
  dprintfx(D_ALWAYS, "%s Received checkpoint order (%s) for serial job.\n", Starter::step_id, parms->typeName());
  // An abort starts no checkpoint: it interrupts the one under way and returns, and other types go
  // on to runCkptOrder().
  if (parms->ckptType() == CkptParms::ABORT_CKPT) {
    signalCkptStarter(SIGINT);
    return;
  }
  runCkptOrder(parms);
}

void SerialMgr::softCkptLimitExceeded() {
  StarterProcess* ckpt = findProcess(StarterProcess::kCkptProgram, true);
  StarterProcess* master = findProcess(StarterProcess::kMasterTask, true);
  // A running checkpoint program is interrupted in preference to the master, which is signalled,
  // with its whole process group, only when there is none.
  if (ckpt) {
    ckpt->signalProcess(SIGINT);
    dprintfx(D_ALWAYS,
             "%s Soft checkpoint time limit has been exceeded, sending SIGINT to checkpoint starter process (%d).\n",
             Starter::step_id, ckpt->pid());
  } else if (master) {
    master->signalProcessGroup(SIGINT);
    dprintfx(D_ALWAYS, "%s Soft checkpoint time limit has been exceeded, sending SIGINT to master process (%d).\n",
             Starter::step_id, master->pid());
  }
}

// Uses pids[0] and the master's first instance alone; further pids are ignored. Without a master,
// a pid or an instance nothing changes.
void SerialMgr::updateTaskPids(int* pids, int count) {
  if (!master_task_ || count < 1) return;
  UiLink<TaskInstance>* c = nullptr;
  TaskInstance* i = master_task_->instances().list().next(c);
  if (!i) return;
  i->setPid(pids[0]);
  int mode = atoi(param("RSET_SUPPORT").c_str());
  int want = step_->rsetType();
  // The same rule as in ParallelMgr: mode 1 attaches for any type, modes 0 and 2 for the equal
  // type, so mode 2 with type 0 attaches nothing.
  if ((mode == 0 && want == 0) || (mode == 2 && want == 2) || mode == 1) {
    if (i->cpuUsage().count() > 0) i->attachRSet(pids[0]);
  }
}

int SerialMgr::taskCompletes() {
  // A checkpoint still running finishes the step when it ends.
  if (status_mgr_->ckptInProgress()) return 0;
  return cleanupJob();
}

// Signals the master's process group, so that its children in the group are reached too. A master
// that is missing or failed to start is passed over, and the result is 0 either way.
int SerialMgr::terminateTasks(int sig) {
  StarterProcess* master = findProcess(StarterProcess::kMasterTask);
  if (!master || master->startupFailed()) return 0;
  dprintfx(D_ALWAYS, "%s Sending signal %d to the serial process (%d).\n", Starter::step_id, sig, master->pid());
  master->signalProcessGroup(sig);
  return 0;
}

void SerialMgr::setCkptVars() {
  if (stepVars().checkpoint() == CKPT_NO) return;
  env_.setCkptState();
  env_.setCkptFile(step_);
}

string* SerialMgr::setRestartData() {
  string text("VANDLENVC 0000 ");
  int count = env_.setRestartEnv(step_, text);
  char digits[8];
  snprintf(digits, sizeof digits, "%04d", count);
  std::string raw = text.c_str();
  // The count field starts at offset 10 here, after "VANDLENVC ", so the offset must change with
  // that word. A count of 7 gives "VANDLENVC 0007 "; four digits are the limit.
  raw.replace(10, 4, digits, 4);
  return new string(raw.c_str());
}

void SkyloomMgr::sendStartupMail() {
  Mailer* m = startupMailHeader();
  string exe = master_task_ ? master_task_->taskVars().executable() : string();
  VD_MAIL_LINE(m, 5, "Executable:", exe.c_str());
  VD_MAIL_LINE(m, 6, "Job Step Type:", "Skyloom");
  VD_MAIL_LINE(m, 48, "Front End Node:", OfficialHostname.c_str());
  m->send();
  delete m;
}

int SkyloomMgr::initMasterTask() {
  int pid = static_cast<int>(getpid());
  // The base result is passed on at the end, and the variables are set whatever it is.
  int rc = JobMgr::initMasterTask();
  // Kept for the program's life: putenv keeps the text.
  static std::string comm;
  static std::string id;
  comm = std::string("VANDL_COMM_DIR=") + (Starter::theStarter ? Starter::theStarter->commDir().c_str() : "");
  id = std::string("VANDL_STEP_ID=") + step_->id().c_str();
  // The environment now points into these strings, so changing one later changes the variable
  // itself; putenv() must follow each new assignment, which may move the text.
  putenv(comm.data());
  putenv(id.data());
  (void)pid;
  return rc;
}
