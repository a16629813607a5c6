// Signals are the machine daemon's orders: with a job manager each one is
// an order to it; before one exists the starter ends or ignores them. They
// arrive through the loop's signalfd, so none of this runs inside a signal
// handler, except coredump_handler.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "starter/job_mgr.h"
#include "starter/starter.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/daemon_log_printer.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/printer.h"

namespace {

// Set before the handlers are installed; read inside them.
const char* g_core_dir = nullptr;
int g_log_fd = -1;

// Uses write() alone, which may be called inside a signal handler. Without a log descriptor the
// text is dropped.
void writeText(const char* text) {
  if (g_log_fd >= 0) {
    ssize_t w = ::write(g_log_fd, text, strlen(text));
    (void)w;
  }
}

// Builds its text by hand, because the printf family may not be used in a signal handler. The
// digits come out lowest first, so 15 is stored as 5, 1 and then reversed. The line takes at most
// 44 characters and its zero.
void coredump_handler(int sig) {
  char line[64];
  char number[8];
  int n = 0;
  int v = sig;
  char digits[8];
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && n < 4);
  for (int i = 0; i < n; ++i) number[i] = digits[n - 1 - i];
  number[n] = '\0';
  strcpy(line, "SIGNAL ");
  strcat(line, number);
  strcat(line, " .. performing coredump to /tmp.\n");
  writeText(line);
  // Root is taken back first, as the change to the other account needs it. A failed identity
  // change does not stop the dump.
  if (setreuid(0, 0) != 0) {
  }
  if (seteuid(SorvaneUid) != 0) {
  }
  if (setegid(SorvaneGid) != 0) {
  }
  struct rlimit lim;
  lim.rlim_cur = lim.rlim_max = 0x7FFFFFFFFFFFFFFFULL;
  setrlimit(RLIMIT_CORE, &lim);
  // /tmp is entered first, so the process is already there if the core directory cannot be entered
  // below.
  if (chdir("/tmp") != 0) writeText("Unable to chdir to /tmp.\n");
  // Back to the default action before the signal is sent again; otherwise it would come back to
  // this handler instead of ending the process.
  signal(sig, SIG_DFL);
  if (!g_core_dir || chdir(g_core_dir) != 0) writeText("Unable to chdir to coredir, defaulting to /tmp.\n");
  // The identity changes cleared the dumpable flag; without it the kernel
  // writes no core at all.
  prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  // The signal is blocked while its own handler runs, so it takes effect when this one returns.
  kill(getpid(), sig);
}

}  // namespace

// Copies all that the handler needs into plain globals before installing it. A later change of the
// directory or of the log's descriptor reaches the handler only through another call.
void Starter::setCoreDumpHandlers() {
  setCoreDir(core_dir_.length() > 0 ? core_dir_.c_str() : nullptr);
  g_core_dir = core_dir_.length() > 0 ? strdup(core_dir_.c_str()) : nullptr;
  Printer* printer = Printer::defPrinter();
  vd::DaemonLogPrinter* log = printer ? dynamic_cast<vd::DaemonLogPrinter*>(printer->output()) : nullptr;
  g_log_fd = log ? log->fd() : -1;
  const int sigs[] = {SIGSEGV, SIGABRT, SIGILL};
  for (int s : sigs) signal(s, coredump_handler);
}

void Starter::set_sigs() {
  vd::registerSignalHandler(SIGCONT, VdSingleNetProcess::sigcontHandler);
  vd::registerSignalHandler(SIGHUP, VdSingleNetProcess::sighupHandler);
  vd::registerSignalHandler(SIGINT, VdSingleNetProcess::sigintHandler);
  vd::registerSignalHandler(SIGQUIT, VdSingleNetProcess::sigquitHandler);
  vd::registerSignalHandler(SIGTERM, VdSingleNetProcess::sigtermHandler);
  vd::registerSignalHandler(SIGTSTP, VdSingleNetProcess::sigtstpHandler);
  vd::registerSignalHandler(SIGUSR1, VdSingleNetProcess::sigusr1Handler);
  vd::registerSignalHandler(SIGUSR2, VdSingleNetProcess::sigusr2Handler);
}

// Before a job manager exists, SIGTERM removes the log and ends the starter; SIGINT and SIGQUIT
// end it too but keep the log, with a line about it.
void Starter::handleSigterm() {
  if (job_mgr_) {
    job_mgr_->vacateOrder();
    return;
  }
  removeLog();
  exit(0);
}

void Starter::handleSigtstp() {
  if (job_mgr_) job_mgr_->vacateOrder();
}

void Starter::handleSigint() {
  if (job_mgr_) {
    job_mgr_->removeOrder();
    return;
  }
  dprintfx(D_ALWAYS, "STARTER received SIGINT before Job Manager is created.Exiting\n");
  exit(0);
}

// Without a job manager this is a reconfiguration, but only while neither a step id nor a job is
// known; in between the signal is ignored.
void Starter::handleSighup() {
  if (job_mgr_) {
    job_mgr_->rejectOrder();
    return;
  }
  if (step_id_.length() == 0 && !job_) {
    init_params();
    enableOrphanTimer();
    dprintfx(D_ALWAYS, "%s ********** STARTER reconfig ***********\n", step_id);
  }
}

void Starter::handleSigquit() {
  if (job_mgr_) {
    job_mgr_->killOrder();
    return;
  }
  dprintfx(D_ALWAYS, "STARTER received SIGQUIT before Job Manager is created.Exiting\n");
  exit(0);
}

void Starter::handleSigusr1() {
  if (job_mgr_) job_mgr_->suspendOrder();
}

void Starter::handleSigusr2() {
  if (job_mgr_) job_mgr_->flushOrder();
}

void Starter::handleSigcont() {
  if (job_mgr_) job_mgr_->resumeOrder();
}

// The running timer is cancelled before it is set again. The value is in seconds: 30 gives 30000
// milliseconds, while an empty or non-numeric one reads as 0 and gives 5000.
void Starter::enableOrphanTimer() {
  orphan_timer_.cancel();
  int seconds = atoi(param("POLLING_FREQUENCY").c_str());
  int ms = seconds * 1000;
  if (seconds <= 0) {
    dprintfx(D_ALWAYS, "The \"%s\" value (%d) is not valid. Using default %d milliseconds.\n", "POLLING_FEQUENCY",
             seconds, 5000);
    ms = 5000;
  }
  orphan_timer_.enable(ms, &orphan_event_);
}

int Starter::check_orphan() {
  // Any change of parent counts: a subreaper that adopted the starter is
  // never process 1.
  pid_t now = getppid();
  // With 400 recorded as the parent, a parent of 812 counts as orphaned just as 1 does.
  return now == 1 || now != parent_pid_ ? 1 : 0;
}

// The check is needed only until a job arrives; from then on the timer is not set again. Otherwise
// the configuration is looked at first, as enableOrphanTimer() reads the polling value anew for
// the next wait.
void Starter::orphanTimerFired() {
  if (job_) {
    orphan_timer_.cancel();
    return;
  }
  if (check_orphan()) {
    dprintfx(D_ALWAYS | D_NLS, 28, 78, "%1$s: 3867-452 %2$s is orphaned! Exiting...\n", program_name_.c_str(),
             base_name_);
    removeLog();
    exit(0);
  }
  reconfigIfChanged();
  enableOrphanTimer();
}
