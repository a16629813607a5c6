// Kbdd: the keyboard idle daemon, one per machine whose KBDD_RUNS_HERE is
// true, started by the master as root. It opens no listener and starts no
// thread of its own: one interval timer asks the X server of KBDD_DISPLAY
// every POLLING_FREQUENCY seconds how long the display has been idle, and
// when input came since the previous tick it sends the local machine daemon
// datagram 28 over <COMM>/.vandl_startd_dgram. SIGINT, SIGQUIT and SIGTERM
// end it with 0; SIGHUP reads the configuration again (docs/kbdd.md).
#ifndef KBDD_KBDD_H
#define KBDD_KBDD_H

#include <atomic>
#include <memory>

#include "kbdd/command_line.h"
#include "vdapi/framework/vd_net_process.h"
#include "vdapi/sync/interval_timer.h"

class KbddGeneric;
class MachineQueue;

// The daemon's tick: the checker's checkKeyboard, with the thread control
// given up for the whole check. Holds the configuration read lock around
// the action (lock_needed), which the checker gives up around each X call.
class KeyboardTimer : public IntervalTimer {
 public:
  KeyboardTimer() = default;
  // Stops the timer and waits for a running tick.
  ~KeyboardTimer() override;
  int lock_needed() override { return 1; }
  void IntervalAction() override;
};

class Kbdd : public VdNetProcess {
 public:
  explicit Kbdd(const kbdd::KbddOptions& options);
  // Stops the timer, releases the datagram queue and the checker.
  ~Kbdd() override;

  // The running daemon; set by the constructor, null once it is destroyed.
  static Kbdd* theKbdd;

  int initialize(int argc, char** argv) override;
  // The configuration, the log, the checker, the settings, the queue and
  // the banner. 0; 1 after a line on stderr or in the log (a -c that does
  // not name COMM, a log that cannot be opened); the framework's own result
  // when the configuration cannot be read.
  int config() override;
  // Starts the timer.
  void startThreads() override;
  const char* netprocessService() override { return nullptr; }
  int netprocessStreamPort() override { return -1; }
  int netprocessDgramPort() override { return -1; }
  const char* myName() override;
  const char* myDebugName() override { return "kbdd_debug"; }
  const char* myDCEName() override;
  void form_logfilename(string& name) override;
  unsigned long long* get_debugflags() override { return &debug_flags_; }
  int get_max_log_size() override;
  int get_trunc_on_open() override;
  // XAUTHORITY, then the checker's settings and the polling period (the
  // timer takes a new period at once). At start-up and after SIGHUP.
  void init_params() override;
  void init_queues() override {}

  void handleSigquit() override;
  void handleSigint() override;
  void handleSigterm() override;
  void handleSighup() override;

  // Queues one keyboard report for this machine on the datagram queue,
  // which sends and releases it. From the tick; does nothing before the
  // queue exists.
  static void update_startd();

  // The polling period in milliseconds (unscaled). Any thread.
  int pollMilliseconds() const { return poll_ms_.load(); }
  // The checker, for the timer's tick; null before config.
  KbddGeneric* platform() { return platform_.get(); }

 private:
  void init_platform();
  void init_wakeup_timers();
  // Logs `line` and ends the daemon with 0.
  void stop(const char* line);

  kbdd::KbddOptions options_;
  MachineQueue* queue_ = nullptr;          // one reference, the daemon's
  std::unique_ptr<KbddGeneric> platform_;  // a KbddLinux
  KeyboardTimer timer_;
  std::atomic<int> poll_seconds_{5};
  std::atomic<int> poll_ms_{5000};
};

#endif
