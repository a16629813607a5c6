// Signals, reconfiguration, shutdown and the master's re-execution. The
// shutting-down flag keeps them from overlapping: once a shutdown, an exit
// or a re-execution has begun, no daemon is started any more.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "master/fs_monitor.h"
#include "master/master.h"
#include "master/master_util.h"
#include "vdapi/config/program_names.h"
#include "vdapi/framework/config_lock.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/printer.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/sync/thread.h"

namespace {

constexpr char kShutLock[] = "shutting_down_lock";

// Set once the process is on its way out through endProcess or a
// re-execution: main then leaves the exit to that path.
std::atomic<bool> g_ending{false};

}  // namespace

bool masterEnding() { return g_ending.load(); }

void Master::set_sigs() {
  // The framework's signal thread calls the hooks below for SIGHUP,
  // SIGINT, SIGQUIT and SIGTERM; SIGPIPE stays ignored as the framework
  // set it.
}

void Master::handleSighup() {
  dprintfx(D_ALWAYS, "Received SIGHUP. Rereading configuration files...\n");
  // Not on the signal thread: the reconfiguration waits for daemons that
  // it stops, and their ends reach the process through that thread.
  int rc = Thread::start(Thread::default_attrs, sighupReconfig, this, 1, nullptr);
  if (rc < 0 && rc != Thread::kQueued) dprintfx(D_ALWAYS, "Cannot start new reconfiguration thread. rc = %d\n", rc);
}

void Master::sighupReconfig(void* arg) {
  // A reconfiguration runs holding the configuration read lock, as a
  // Control request does.
  vd::ConfigLockGuard g(vd::frameworkConfigLock(), vd::LockMode::kRead, "static void Master::sighupReconfig(void*)");
  static_cast<Master*>(arg)->reconfigCmd();
}

void Master::handleSigint() {
  dprintfx(D_ALWAYS, "Received SIGINT. Killing and restarting all daemons...\n");
  int rc = Thread::start(Thread::default_attrs, sigintShutdownRestart, this, 0, nullptr);
  if (rc < 0 && rc != Thread::kQueued) {
    dprintfx(D_ALWAYS, "Cannot start new shutdown-restart thread. rc = %d\n", rc);
    ::_exit(1);
  }
}

void Master::handleSigquit() {
  dprintfx(D_ALWAYS, "Received SIGQUIT, shutting down master...\n");
  sigShutdown(0);
}

void Master::handleSigterm() {
  dprintfx(D_ALWAYS, "Received SIGTERM, shutting down master...\n");
  sigShutdown(0);
}

void Master::shutdownCmd() {
  dprintfx(D_ALWAYS, "Master shutting down now.\n");
  sigShutdown(0);
}

void Master::sigintShutdownRestart(void* arg) {
  Master* m = static_cast<Master*>(arg);
  m->terminateDaemons();
  m->moveDaemons();
}

void Master::sigShutdown(int code) {
  bool first = false;
  {
    vd::NamedLockGuard g(shuttingDownLock, vd::LockMode::kWrite, "void Master::sigShutdown()", kShutLock);
    if (shutdownFlag == 0) {
      exitCode = code;
      shutdownFlag = 1;
      first = true;
    }
  }
  if (!first) return;
  int rc = Thread::start(Thread::default_attrs, startShutdown, this, 0, nullptr);
  if (rc < 0 && rc != Thread::kQueued) {
    dprintfx(D_ALWAYS, "Cannot start new shutdown thread. rc = %d\n", rc);
    ::_exit(1);
  }
}

void Master::startShutdown(void* arg) {
  Master* m = static_cast<Master*>(arg);
  m->stopTimers();
  m->terminateDaemons();
  m->endProcess();
}

void Master::endProcess() {
  g_ending = true;
  int code;
  {
    vd::NamedLockGuard g(shuttingDownLock, vd::LockMode::kRead, "void Master::shutdown()", kShutLock);
    code = exitCode;
  }
  VdNetProcess::shutdown(code);
  reportNotStarted();
  if (Printer* p = Printer::defPrinter()) p->disablePrint();
  ::_exit(code);
}

void Master::exit(int code) {
  bool first = false;
  {
    vd::NamedLockGuard g(shuttingDownLock, vd::LockMode::kWrite, "virtual void Master::exit(int)", kShutLock);
    if (shutdownFlag == 0) {
      shutdownFlag = 1;
      exitCode = code;
      first = true;
    }
  }
  if (!first) {
    dprintfx(D_ALWAYS, "Master::exit() called during shutdown, exiting immediately.\n");
    ::_exit(1);
  }
  endProcess();
}

bool Master::shuttingDown() {
  vd::NamedLockGuard g(shuttingDownLock, vd::LockMode::kRead, "bool Master::shuttingDown()", kShutLock);
  return shutdownFlag == 1;
}

void Master::stopTimers() {
  restartTimer.update_interval(0);
  cmrTimer.update_interval(0);
  scheddHostTimer.update_interval(0);
}

void Master::reconfigCmd() {
  static const char* const kFn = "void Master::reconfigCmd()";
  reconfigCount += 1;
  // State changes under the write lock; what waits (stopping the central
  // manager, mail) after it is given back.
  vd::swapConfigToWrite(kFn);
  bool retired = false;
  if ((cmRole & kAlternateRole) && cmState == kCmActive) {
    exit_CM_state(0);
    retired = true;
  }
  savelogsEnabled = 1;
  if (reconfigureLocked() != 0) dprintfx(D_ALWAYS, "%s: the configuration could not be read again.\n", myName());
  init_params();
  if (retired && !cmr_list.empty()) {
    // This master served as central manager until now; the primary is the
    // one to ask again, not this machine.
    changeLastKnownCM(cmr_list[0].name);
  }
  vd::swapConfigToRead(kFn);
  if (retired) {
    runPendingCmActions();
    sendLocalCMnotifications();
  }
  moveDaemons();
  scheddHostTimer.update_interval(cmState == kCmActive ? 5000 : 0);
}

void Master::restart_master() {
  {
    vd::NamedLockGuard g(shuttingDownLock, vd::LockMode::kWrite, "void Master::restart_master()", kShutLock);
    if (shutdownFlag) return;
    shutdownFlag = 1;
  }
  g_ending = true;
  // The daemons end first: their ends reach us through the framework's
  // signal thread, which the framework's shutdown stops.
  stopTimers();
  terminateDaemons();
  VdNetProcess::shutdown(0);
  VdNetProcess::setEuid(0);
  execl(masterExecutable.c_str(), base_name_.c_str(), "-r", static_cast<char*>(nullptr));
  int err = errno;
  dprintfx(D_ALWAYS, "Error: Exec of \"%s\" on \"%s\" failed - errno = %d. Vandrel will be terminated.\n", masterName,
           localHost().c_str(), err);
  {
    vd::NamedLockGuard g(shuttingDownLock, vd::LockMode::kWrite, "void Master::restart_master()", kShutLock);
    shutdownFlag = 0;
  }
  sigShutdown(1);
}
