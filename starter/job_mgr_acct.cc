// The exclusive-use accounting programs around the step: the start
// program before the prolog, the stop program after the epilog.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "starter/job_mgr.h"
#include "starter/starter.h"
#include "starter/starter_process.h"
#include "starter/status_mgr.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"

namespace {

const char kStartProgram[] = "/usr/lpp/rys/bin/SJSJSJSJ";
const char kStopProgram[] = "/usr/lpp/rys/bin/EJEJEJEJ";

}  // namespace

// Accounting runs only when it is configured and the step does not share its node; otherwise the
// chain moves straight on to the prolog. Once the program has started, ryAcctEnableExit carries
// the chain on.
int JobMgr::enableRyAcct() {
  if (param_has_value_ic("EXCLUSIVE_ACCOUNTING", "true") != 1 || step_->sharing() != NOT_SHARED) return runProlog();
  string uid(static_cast<int>(credential()->uid()));
  char* argv[] = {const_cast<char*>(kStartProgram), const_cast<char*>(uid.c_str()), nullptr};
  status_mgr_->ryAcctEnabled();
  StarterProcess* p = new StarterProcess(this, StarterProcess::kRyAcctStart);
  dprintfx(D_STARTER, "%s Using execv to start RY accounting program, \"%s\".Uid(%s)\n", Starter::step_id,
           kStartProgram, uid.c_str());
  int pid = p->spawnv(nullptr, -1, nullptr, kStartProgram, argv);
  if (pid <= 0) {
    // errno is saved first because the delete and the message building may change it.
    int err = errno;
    delete p;
    string msg;
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n",
                 program_name_, "RY accounting program", err, strerror(err));
    status_mgr_->ryAcctFailed(msg);
    // A failed accounting start is reported but does not fail the step: the prolog runs all the
    // same.
    return runProlog();
  }
  addProcess(p);
  dprintfx(D_ALWAYS, "%s RY accounting program, %s, started (pid=%d process count=%d).\n", Starter::step_id,
           kStartProgram, pid, processes_.count());
  return 0;
}

void JobMgr::ryAcctEnableExit() {
  cancelExitTimer();
  StarterProcess* p = findProcess(StarterProcess::kRyAcctStart);
  if (!p) return;
  // Off the list before the prolog starts, so a repeated call finds no process and cannot start a
  // second prolog.
  processes_.delete_elem(p);
  int status = p->waitStatus();
  dprintfx(D_STARTER, "%s RY exclusive accouting process (%d) exited, process_count=%d.\n", Starter::step_id, p->pid(),
           processes_.count());
  // Unpacks the wait status: the low seven bits are the signal, bit 128 the core dump flag, the
  // next byte the exit code. A status of 256 logs 0, 0, 1; a status of 139 logs signal 11 with a
  // core dump. The values are only logged, and the chain goes on whatever they are.
  dprintfx(D_ALWAYS, "%s RY exclusive accounting program exited, termsig = %d, coredump = %d, retcode = %d\n",
           Starter::step_id, status & 127, (status & 128) ? 1 : 0, (status >> 8) & 255);
  delete p;
  runProlog();
}

int JobMgr::disableRyAcct() {
  // stepComplete does not return, so the rest runs only with accounting on.
  if (!status_mgr_->ryAcctOn()) stepComplete();
  string uid(static_cast<int>(credential()->uid()));
  char* argv[] = {const_cast<char*>(kStopProgram), const_cast<char*>(uid.c_str()), nullptr};
  status_mgr_->ryAcctDisabled();
  StarterProcess* p = new StarterProcess(this, StarterProcess::kRyAcctStop);
  int pid = p->spawnv(nullptr, -1, nullptr, kStopProgram, argv);
  if (pid <= 0) {
    int err = errno;
    delete p;
    string msg;
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n",
                 program_name_, "RY accounting program", err, strerror(err));
    status_mgr_->ryAcctFailed(msg);
    // Ends the starter here, so the deleted process never reaches addProcess below.
    stepComplete();
  }
  addProcess(p);
  return 0;
}

// Runs in the forked child. The -1 arguments leave the real and saved user ids as they are; only
// the effective one becomes 0.
int JobMgr::initRYAcct() {
  // The accounting programs run as root.
  if (geteuid() != 0) syscall(SYS_setresuid, -1, 0, -1);
  return 0;
}

// Unlike the start handler, this one goes on even when no process is found, because the final
// report must still be made.
void JobMgr::ryAcctDisableExit() {
  StarterProcess* p = findProcess(StarterProcess::kRyAcctStop);
  if (p) {
    processes_.delete_elem(p);
    int status = p->waitStatus();
    dprintfx(D_ALWAYS, "%s RY exclusive accounting program exited, termsig = %d, coredump = %d, retcode = %d\n",
             Starter::step_id, status & 127, (status & 128) ? 1 : 0, (status >> 8) & 255);
    delete p;
  }
  stepComplete();
}
