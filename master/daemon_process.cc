/*
 * Runs the daemons under the master, each supervised by a thread of its own. startDaemonThread
 * takes a reference for that thread, which loops in runDaemon through spawning, waiting for the
 * end, reporting and a pause, until the run flag is cleared, a start fails or the restart limit is
 * passed; endDaemon then decides whether the master goes down too. daemon_lock_ guards the run
 * flag, the restart count and the spawning, and is released while the thread waits so that the
 * signalling methods can work. ExitEvent is the one-shot signal on which both waits rest.
 */
#include "master/daemon_process.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "master/master.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/framework/config_lock.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/halvix_error_log.h"
#include "vdapi/sync/blocking_region.h"
#include "vdapi/sync/clock.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/sync/thread.h"
#include "master/master_util.h"

namespace {
constexpr unsigned int kDaemonLogId = 0x7E329831;
}

// A thread may still be inside a wait when the event goes, so it is woken with -1 and the
// destructor stays until waiters_ is 0; otherwise the mutex would vanish beneath it.
ExitEvent::~ExitEvent() {
  post(-1);
  std::unique_lock<std::mutex> lk(m_);
  cv_.wait(lk, [this] { return waiters_ == 0; });
}

void ExitEvent::post(int code) {
  std::lock_guard<std::mutex> g(m_);
  // The first post wins until a reset: post(5) followed by post(0) leaves 5.
  if (posted_) return;
  posted_ = true;
  code_ = code;
  cv_.notify_all();
}

void ExitEvent::reset() {
  std::lock_guard<std::mutex> g(m_);
  posted_ = false;
  code_ = 0;
}

bool ExitEvent::posted() {
  std::lock_guard<std::mutex> g(m_);
  return posted_;
}

int ExitEvent::wait() {
  vd::BlockingRegion region;
  std::unique_lock<std::mutex> lk(m_);
  ++waiters_;
  cv_.wait(lk, [this] { return posted_; });
  --waiters_;
  int code = code_;
  // Sent with the mutex held: the destructor waits on this same condition and could otherwise
  // destroy it during the call.
  cv_.notify_all();
  return code;
}

bool ExitEvent::waitFor(int ms) {
  vd::BlockingRegion region;
  std::unique_lock<std::mutex> lk(m_);
  ++waiters_;
  bool ok = cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return posted_; });
  --waiters_;
  cv_.notify_all();
  return ok;
}

DaemonProcess::DaemonProcess() = default;

DaemonProcess::~DaemonProcess() = default;

DaemonProcess* DaemonProcess::allocateDaemonProcess(int slot) {
  switch (slot) {
    case Master::kCentralManager:
      return new CMProcess();
    case Master::kSchedd:
      return new ScheddProcess();
    case Master::kStartd:
      return new StartdProcess();
    case Master::kKbdd:
      return new KbddProcess();
    case Master::kGSmonitor:
      return new GSmonitorProcess();
    default:
      return nullptr;
  }
}

void DaemonProcess::configParms() {
  Master* m = Master::theMaster;
  comm_directory_ = m ? m->commDirectory() : param("COMM");
  max_restarts_ = m ? m->restartsPerHour : 0;
}

void DaemonProcess::readSettings(const char* name, const char* prog, const char* log) {
  // The qualified call is needed: the subclasses' configParms call this method, so a plain call
  // would come back here without end.
  DaemonProcess::configParms();
  daemon_name_ = name;
  program_path_ = param(prog);
  log_path_ = param(log);
  // The master's own -C names the directory for every daemon it starts.
  string core = Master::theMaster ? Master::theMaster->coreDirectoryOption() : string("");
  if (core.length() == 0) core = param("CORE_DIR");
  core_directory_ = core;
}

void CMProcess::configParms() { readSettings(cmName, "NEGOTIATOR", "NEGOTIATOR_LOG"); }
void ScheddProcess::configParms() { readSettings(scheddName, "SCHEDD", "SCHEDD_LOG"); }
void KbddProcess::configParms() { readSettings(kbddName, "KBDD", "KBDD_LOG"); }
void GSmonitorProcess::configParms() { readSettings(gsmonitorName, "GSMONITOR", "GSMONITOR_LOG"); }
void StarterProcess::configParms() { readSettings(starterName, "STARTER", "STARTER_LOG"); }

void StartdProcess::configParms() {
  readSettings(startdName, "STARTD", "STARTD_LOG");
  drained_start_ = Master::theMaster ? Master::theMaster->drainedOption : 0;
}

// Rereads the settings, then returns 1 when program and log are both named and the program can be
// executed, else -1. The log file itself need not exist yet.
int DaemonProcess::validate() {
  configParms();
  if (program_path_.length() == 0) {
    string text = string::format("%s not specified in config file.", daemon_name_.c_str());
    HalvixErrorLog(kDaemonLogId, "master/DaemonProcess", __LINE__, "1.1", "%s", text.c_str());
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    return -1;
  }
  int rc = access(program_path_.c_str(), X_OK);
  if (rc != 0) {
    // Saved at once, since formatting and logging may change errno before it is printed.
    int err = errno;
    string text = string::format("%s=%s: cannot execute.", daemon_name_.c_str(), program_path_.c_str());
    HalvixErrorLog(kDaemonLogId, "master/DaemonProcess", __LINE__, "1.1", "%s", text.c_str());
    dprintfx(D_ALWAYS, "%s access rc = %d, errno = %d\n", text.c_str(), rc, err);
    return -1;
  }
  if (log_path_.length() == 0) {
    string text = string::format("%s log not specified in config file.", daemon_name_.c_str());
    HalvixErrorLog(kDaemonLogId, "master/DaemonProcess", __LINE__, "1.1", "%s", text.c_str());
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    return -1;
  }
  return 1;
}

int StartdProcess::validate() {
  int rc = DaemonProcess::validate();
  if (rc != 1) return rc;
  // A startd passes only if the starter's settings pass as well.
  StarterProcess starter;
  return starter.validate();
}

int GSmonitorProcess::validate() {
  int rc = DaemonProcess::validate();
  // Turns -1 into 0, so a caller that tests for a negative result does not count an unusable
  // GSmonitor as a failure.
  return rc == -1 ? 0 : rc;
}

std::vector<string> DaemonProcess::arguments() const {
  std::vector<string> a = {"-f", "-c", comm_directory_};
  if (core_directory_.length() > 0) {
    a.push_back("-C");
    a.push_back(core_directory_);
  }
  return a;
}

std::vector<string> StartdProcess::arguments() const {
  std::vector<string> a = {"-f"};
  if (drained_start_) a.push_back("-d");
  if (core_directory_.length() > 0) {
    a.push_back("-C");
    a.push_back(core_directory_);
  }
  a.push_back("-c");
  a.push_back(comm_directory_);
  return a;
}

int DaemonProcess::spawn() {
  std::vector<string> args = arguments();
  std::vector<char*> argv;
  // argv borrows the buffers of daemon_name_ and args, so neither may change before spawnv
  // returns. The first argument is the daemon's name, not its path.
  argv.push_back(const_cast<char*>(daemon_name_.c_str()));
  for (string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  // Must come before the spawn: a child that ends at once could post first, and a later reset
  // would wipe that out and leave runDaemon waiting.
  exit_event_.reset();
  int pid = spawnv(&exit_event_, -1, nullptr, program_path_.c_str(), argv.data());
  if (pid < 0) exit_event_.post(0);
  return pid;
}

int DaemonProcess::prepare() {
  // Noted before the fork, since in the child getpid gives the child's own number; initialize
  // makes the comparison there.
  master_pid_ = getpid();
  return 0;
}

int DaemonProcess::initialize() {
  // The daemon follows the master down: SIGTERM when the forking thread
  // (this daemon's supervision thread) ends, and no start at all when the
  // master is already gone.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Checked after prctl, not before: a master that ended ahead of the prctl call causes no signal,
  // but by then the parent has changed.
  if (getppid() != master_pid_) return -1;
  return 0;
}

void DaemonProcess::exec_failure() {
  char buf[256];
  int n = snprintf(buf, sizeof(buf), "Error: exec of %s process failed, errno = %d.\n", daemon_name_.c_str(), errno);
  if (n > 0) {
    // snprintf returns the length it wanted, so the count is capped: 300 writes 255 bytes, the
    // most the buffer holds before its final zero.
    ssize_t w = ::write(2, buf, static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf) - 1);
    (void)w;
  }
}

int DaemonProcess::get_ref(const char* label) {
  (void)label;
  ref_lock_.p();
  int n = ++ref_count_;
  ref_lock_.v();
  dprintfx(D_LOCKING, "%s : %s reference count incremented to %d\n", "int DaemonProcess::get_ref(const char*)",
           daemon_name_.c_str(), n);
  return n;
}

// Deletes the object at 0, so a caller without another reference must not touch it afterwards. The
// returned count is a local copy and outlives the object.
int DaemonProcess::rel_ref(const char* label) {
  (void)label;
  ref_lock_.p();
  int n = --ref_count_;
  ref_lock_.v();
  dprintfx(D_LOCKING, "%s : %s reference count decremented to %d\n", "int DaemonProcess::rel_ref(const char*)",
           daemon_name_.c_str(), n);
  if (n < 0) {
    dprintfx(D_ALWAYS, "%s: reference count below 0\n", daemon_name_.c_str());
    abort();
  }
  if (n == 0) {
    // A child still running when its object goes would be reaped with no
    // one to post; wait for its end first (its thread is gone by now).
    if (running()) exit_event_.wait();
    delete this;
  }
  return n;
}

int DaemonProcess::display_ref() {
  ref_lock_.p();
  int n = ref_count_;
  ref_lock_.v();
  return n;
}

int DaemonProcess::restartCount() {
  vd::NamedLockGuard g(daemon_lock_, vd::LockMode::kRead, "int DaemonProcess::restartCount()", daemon_name_.c_str());
  return restart_count_;
}

int DaemonProcess::runFlag() {
  vd::NamedLockGuard g(daemon_lock_, vd::LockMode::kRead, "int DaemonProcess::runFlag()", daemon_name_.c_str());
  return run_flag_;
}

void DaemonProcess::startDaemonThread() {
  Master* m = Master::theMaster;
  if (m && m->noDaemonsOption) {
    dprintfx(D_ALWAYS, "NOT Starting \"%s\" because the -n option was specified.\n", program_path_.c_str());
    return;
  }
  // This reference belongs to the thread; startDaemon gives it back as its last step.
  get_ref(nullptr);
  // The supervision thread forks the daemon and outlives it, so the
  // daemon's parent-death signal follows the master's end, not a pool
  // thread's reuse.
  int rc = Thread::start(Thread::default_attrs, startDaemon, this, 0, const_cast<char*>(daemon_name_.c_str()));
  // kQueued is let through as a success. With another negative code no thread will run, so the
  // reference taken for it is given back and the master ends.
  if (rc < 0 && rc != Thread::kQueued) {
    dprintfx(D_ALWAYS, "Cannot start new %s thread. rc = %d\n", daemon_name_.c_str(), rc);
    rel_ref(nullptr);
    ::_exit(1);
  }
}

// The mail goes out before endDaemon, which may begin the master's shutdown, and the reference is
// released last because both steps still use the object.
void DaemonProcess::startDaemon(void* self) {
  DaemonProcess* d = static_cast<DaemonProcess*>(self);
  TermRC rc = d->runDaemon();
  if (rc == kTooManyRestarts && Master::theMaster)
    Master::theMaster->mail_exceeded_restarts_per_hour(d->daemon_name_.c_str());
  d->endDaemon(rc);
  d->rel_ref(nullptr);
}

DaemonProcess::TermRC DaemonProcess::runDaemon() {
  static const char* const kFn = "DaemonProcess::DaemonTermRC DaemonProcess::runDaemon()";
  dprintfx(D_FULLDEBUG, "Entering %s\n", kFn);
  vd::namedLock(daemon_lock_, vd::LockMode::kWrite, kFn, daemon_name_.c_str());
  TermRC result = kStopped;
  for (;;) {
    if (run_flag_ == 0) {
      exit_event_.post(0);
      result = kStopped;
      break;
    }
    VdNetProcess::setEuid(0);
    int pid = spawn();
    VdNetProcess::unsetEuid();
    if (pid < 0) {
      dprintfx(D_ALWAYS, "Cannot spawn new %s Process\n", daemon_name_.c_str());
      exit_event_.post(0);
      result = kCannotStart;
      break;
    }
    auto started = std::chrono::steady_clock::now();
    dprintfx(D_ALWAYS, "%s started, pid = %d\n", daemon_name_.c_str(), pid);
    HalvixErrorLog(0xAF2764D6, "master/DaemonProcess", __LINE__, "1.1", "%s started, pid = %d, process group = %d",
                   daemon_name_.c_str(), pid, pid);
    // The lock is dropped for the wait, since terminateDaemon, killDaemon and reconfigDaemon need
    // it to signal the running child.
    vd::namedUnlock(daemon_lock_, kFn, daemon_name_.c_str());
    exit_event_.wait();
    int status = waitStatus();
    bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    int run, count;
    {
      vd::NamedLockGuard g(daemon_lock_, vd::LockMode::kRead, kFn, daemon_name_.c_str());
      run = run_flag_;
      count = restart_count_;
    }
    // Only a death at restart count 0 is mailed, so a daemon that keeps failing does not flood the
    // administrators; a death by SIGKILL or after terminateDaemon is not mailed either. The daemon
    // lock is free here, so the mailing does not hold up a request to stop.
    if (run == 1 && !killed && count == 0 && Master::theMaster) {
      vd::ConfigLockGuard cg(vd::frameworkConfigLock(), vd::LockMode::kRead, kFn);
      Master::theMaster->obituary(status, daemon_name_, log_path_);
    }
    vd::namedLock(daemon_lock_, vd::LockMode::kWrite, kFn, daemon_name_.c_str());
    // Looked at again under the write lock, as terminateDaemon may have run while the mail was
    // sent.
    if (run_flag_ == 0) {
      result = kStopped;
      break;
    }
    if (WIFSIGNALED(status)) {
      dprintfx(D_ALWAYS, "\"%s\" on \"%s\" died due to signal %d, attempting to restart\n", daemon_name_.c_str(),
               localHost().c_str(), WTERMSIG(status));
    } else {
      dprintfx(D_ALWAYS, "\"%s\" on \"%s\" exited with status %d, attempting to restart\n", daemon_name_.c_str(),
               localHost().c_str(), WEXITSTATUS(status));
    }
    HalvixErrorLog(0xFDD5FA3A, "master/DaemonProcess", __LINE__, "1.1", "The %s (process %d) died.\n",
                   daemon_name_.c_str(), pid);
    restart_count_ += 1;
    // With max_restarts_ at 3, three deaths are each followed by a restart and the fourth, at
    // count 4, ends the loop, unless decrementRestartCount has lowered the count in between.
    if (restart_count_ > max_restarts_) {
      result = kTooManyRestarts;
      break;
    }
    // A daemon that cannot start (its port held, a file system still
    // mounting) would otherwise use up its restarts in a second and take
    // the machine down: the next start waits, longer each time.
    long long ranMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                          .count() * vd::timerScale();
    restart_wait_ms_ = nextRestartWaitMs(restart_wait_ms_, ranMs);
    dprintfx(D_ALWAYS, "\"%s\" will be started again in %d seconds.\n", daemon_name_.c_str(),
             restart_wait_ms_ / 1000);
    // Reset while the lock is still held: terminateDaemon posts under the same lock, so its post
    // comes after this and ends the wait early instead of being wiped out.
    restart_due_.reset();
    vd::namedUnlock(daemon_lock_, kFn, daemon_name_.c_str());
    restart_timer_.enable(restart_wait_ms_, &restart_due_);
    restart_due_.wait();
    restart_timer_.cancel();
    vd::namedLock(daemon_lock_, vd::LockMode::kWrite, kFn, daemon_name_.c_str());
  }
  vd::namedUnlock(daemon_lock_, kFn, daemon_name_.c_str());
  dprintfx(D_FULLDEBUG, "Leaving %s\n", kFn);
  return result;
}

void DaemonProcess::endDaemon(TermRC rc) {
  if (rc != kStopped && Master::theMaster) Master::theMaster->sigShutdown(1);
}

// Unlike in the base version, too many restarts leave the master running; only a failed spawn
// shuts it down.
void GSmonitorProcess::endDaemon(TermRC rc) {
  if (rc == kCannotStart && Master::theMaster) Master::theMaster->sigShutdown(1);
}

void DaemonProcess::reconfigDaemon() {
  vd::NamedLockGuard g(daemon_lock_, vd::LockMode::kWrite, "void DaemonProcess::reconfigDaemon()",
                       daemon_name_.c_str());
  if (pid() >= 0) kill(SIGHUP);
}

void DaemonProcess::terminateDaemon() {
  vd::NamedLockGuard g(daemon_lock_, vd::LockMode::kWrite, "void DaemonProcess::terminateDaemon()",
                       daemon_name_.c_str());
  // Cleared before the signal is sent and under the lock, so runDaemon sees the exit as wanted,
  // mails nothing and does not restart.
  run_flag_ = 0;
  if (pid() >= 0) kill(SIGTERM);
  // A restart still waited for is not made.
  restart_due_.post(0);
}

// Gives the first wait at the start and after a steady run, and doubles from there. A last wait of
// at least half the longest goes straight to the longest, so doubling never passes it: were the
// longest 60000, 20000 would give 40000, and 40000 would give 60000.
int DaemonProcess::nextRestartWaitMs(int lastWaitMs, long long ranMs) {
  if (lastWaitMs <= 0 || ranMs >= kSteadyRunMs) return kFirstRestartWaitMs;
  return lastWaitMs >= kLongestRestartWaitMs / 2 ? kLongestRestartWaitMs : 2 * lastWaitMs;
}

// Leaves run_flag_ alone, so terminateDaemon has to come first; without it runDaemon would start
// the daemon again.
void DaemonProcess::killDaemon() {
  vd::NamedLockGuard g(daemon_lock_, vd::LockMode::kWrite, "void DaemonProcess::killDaemon()", daemon_name_.c_str());
  if (pid() >= 0 && kill(SIGKILL) == 0)
    dprintfx(D_ALWAYS, "%s (pid %d) did not end after SIGTERM; sent SIGKILL.\n", daemon_name_.c_str(),
             static_cast<int>(pid()));
}

// The count stops at 0. Once it is back there, runDaemon can mail an obituary for the next death
// again.
void DaemonProcess::decrementRestartCount() {
  vd::NamedLockGuard g(daemon_lock_, vd::LockMode::kWrite, "void DaemonProcess::decrementRestartCount()",
                       daemon_name_.c_str());
  if (restart_count_ > 0) restart_count_ -= 1;
}
