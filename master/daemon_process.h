// DaemonProcess: one supervised daemon in one slot of the master's daemon
// table. Its supervision thread starts the program, waits for its end,
// reports the death, mails an obituary and starts it again, until the
// daemon is stopped or dies more often than RESTARTS_PER_HOUR allows.
// Between a death and the restart it waits: 1 s after the first death,
// twice as long after each next one up to 60 s, and 1 s again once the
// daemon had run for 60 s (all divided by TIMER_SCALE). The wait is a
// one-shot timer that a stop posts at once, so a daemon stopped or shut
// down meanwhile is not started again.
//
// Reference counted: the table holds one reference for a daemon in a slot,
// the supervision thread one more; the last release deletes it.
#ifndef MASTER_DAEMON_PROCESS_H
#define MASTER_DAEMON_PROCESS_H

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "vdapi/base/vd_string.h"
#include "vdapi/proc/process.h"
#include "vdapi/sync/semaphore.h"
#include "vdapi/sync/synchronization_event.h"
#include "vdapi/sync/timer.h"

// A daemon's end, posted by the process layer when the child is reaped.
// Unlike Event it can be armed again for the next start and waited for
// with a bound. Any thread.
class ExitEvent : public SynchronizationEvent {
 public:
  ExitEvent() = default;
  ~ExitEvent() override;
  void post_ready() override { post(0); }
  // Posts `code` unless posted; wakes every waiter.
  void post(int code);
  // Not posted again; the next start's end posts it.
  void reset();
  bool posted();
  // Waits until posted, the thread control given up; returns the code.
  int wait();
  // As wait, at most `ms` (real milliseconds); false on the time-out.
  bool waitFor(int ms);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool posted_ = true;  // a daemon never started is "ended"
  int code_ = 0;
  int waiters_ = 0;
};

class DaemonProcess : public Process {
 public:
  // The loop's result: stopped, cannot be started, restarted too often.
  enum TermRC { kStopped = 0, kCannotStart = 1, kTooManyRestarts = 2 };
  // The waits before a restart, in ms before TIMER_SCALE.
  static constexpr int kFirstRestartWaitMs = 1000;
  static constexpr int kLongestRestartWaitMs = 60000;
  static constexpr int kSteadyRunMs = 60000;  // a run this long starts the waits anew

  // The wait before the restart that follows a run of `ranMs` (real
  // milliseconds), given the last wait (0 before the first death). Pure.
  static int nextRestartWaitMs(int lastWaitMs, long long ranMs);

  DaemonProcess();
  ~DaemonProcess() override;

  // A new object of the slot's class (count 0), null for another index.
  static DaemonProcess* allocateDaemonProcess(int slot);

  // Fills the settings from the configuration and the master.
  virtual void configParms();
  // 1 can be started; 0 skipped without error; -1 fatal configuration error.
  virtual int validate();
  // Starts the program; the child's pid, or -1.
  virtual int spawn();
  // The argument vector after argument 0.
  virtual std::vector<string> arguments() const;
  void startDaemonThread();
  static void startDaemon(void* self);
  TermRC runDaemon();
  // What the end of the loop means for the master.
  virtual void endDaemon(TermRC rc);
  void reconfigDaemon();
  void terminateDaemon();
  void decrementRestartCount();
  // SIGKILL to a daemon that did not end after SIGTERM.
  void killDaemon();

  int get_ref(const char* label);
  int rel_ref(const char* label);
  int display_ref();

  const string& daemonName() const { return daemon_name_; }
  const string& programPath() const { return program_path_; }
  const string& logPath() const { return log_path_; }
  ExitEvent& exitEvent() { return exit_event_; }
  int restartCount();
  int runFlag();

 protected:
  // Child side: dies with the master (PR_SET_PDEATHSIG) and ends at once
  // when the master is gone already.
  int initialize() override;
  int prepare() override;
  void exec_failure() override;

  // Program, log and core directory from the keys `prog` and `log`.
  void readSettings(const char* name, const char* prog, const char* log);

  string daemon_name_;
  string program_path_;
  string log_path_;
  string core_directory_ = "/tmp";
  Semaphore ref_lock_{1, 0};
  int ref_count_ = 0;
  Semaphore daemon_lock_{1, 0};
  ExitEvent exit_event_;
  string comm_directory_;
  int max_restarts_ = 0;
  int run_flag_ = 1;        // daemon_lock_
  int restart_count_ = 0;   // daemon_lock_
  int restart_wait_ms_ = 0;  // daemon_lock_: the last wait before a restart
  // Posted by restart_timer_ when a restart is due, or by a stop, which
  // cancels it. Waited on by the supervision thread without daemon_lock_.
  ExitEvent restart_due_;
  Timer restart_timer_;
  pid_t master_pid_ = -1;
};

class CMProcess : public DaemonProcess {
 public:
  void configParms() override;
};

class ScheddProcess : public DaemonProcess {
 public:
  void configParms() override;
};

class StartdProcess : public DaemonProcess {
 public:
  void configParms() override;
  int validate() override;
  std::vector<string> arguments() const override;

 private:
  int drained_start_ = 0;
};

class KbddProcess : public DaemonProcess {
 public:
  void configParms() override;
};

// Never placed in a slot on this platform; kept so that the table's rules
// stay whole.
class GSmonitorProcess : public DaemonProcess {
 public:
  void configParms() override;
  int validate() override;
  void endDaemon(TermRC rc) override;
};

// Validated with the machine daemon; never started by the master.
class StarterProcess : public DaemonProcess {
 public:
  void configParms() override;
};

#endif
