// Startd: the machine daemon, one per machine. A VdNetProcess driven by
// NetProcess::main: initialize fills the command table; config reads the
// configuration, checks the directories and opens the step store;
// startThreads opens the TCP listener (STARTD_STREAM_PORT), the Unix
// listener <COMM>/.vandl_startd_sun for the starters and the datagram
// socket <COMM>/.vandl_startd_dgram for the keyboard daemon, and starts
// the timer of the polls and reports. SIGTERM, SIGINT and SIGQUIT tell
// the central manager (171), close the listeners and the store and end
// the daemon with 0, leaving the starters running; SIGHUP reads the
// configuration again and reports the machine.
#ifndef STARTD_STARTD_H
#define STARTD_STARTD_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "startd/command_line.h"
#include "startd/machine_control.h"
#include "startd/machine_readings.h"
#include "startd/machine_update.h"
#include "startd/step_manager.h"
#include "vdapi/framework/listen_info.h"
#include "vdapi/framework/vd_net_process.h"
#include "vdapi/sync/mutex.h"

namespace startd {

class StartdTimer;

class Startd : public VdNetProcess {
 public:
  explicit Startd(const StartdOptions& options);
  ~Startd() override;

  // The running daemon, for its transactions; null before construction.
  static Startd* theStartd;

  const char* myName() override;
  const char* myDebugName() override { return "startd_debug"; }
  int netprocessStreamPort() override { return stream_port_; }
  const char* netprocessUnixPath() override { return unix_path_.c_str(); }
  const char* netprocessUnixDgramPath() override { return dgram_path_.c_str(); }

  void initCommandTable() override;
  // 0 to go on; 1 after a logged failure (bad configuration, directories,
  // store).
  int config() override;
  void startThreads() override;
  void handleSigterm() override;
  void handleSigint() override;
  void handleSigquit() override;
  void handleSighup() override;
  // The library found the central manager silent for `seconds`: 66 to
  // the local master.
  void cmRecovery(string name, int seconds) override;

  StepManager& steps() { return steps_; }
  MachineControl& control() { return control_; }

  // A 170 goes out at the next tick (within a second).
  void requestUpdate() { update_requested_ = true; }
  // 67: the new central manager, then a 170 at once.
  void newCentralManager(const std::string& name);
  // 112: saving rotated logs to SAVELOGS on or off.
  void setSavelogs(bool on);
  // The timer's work: one tick of a second (scaled).
  void tick();
  // The record the next 170 would carry (the caller frees it).
  VdMachine* currentRecord();
  // The log's rotation hook: notes the rotated log for the next tick to
  // save under SAVELOGS.
  static void onLogRotated(const char* path);

 private:
  // "" or why the daemon cannot run with this configuration.
  std::string readSettings(ManagerSettings& out);
  // The update settings of the configuration in use.
  void readUpdateSettings();
  UpdateInputs inputsLocked();
  void sendUpdate(VdMachine* record);
  void stop(const char* signal);
  void saveRotatedLogs();

  StartdOptions options_;
  StepManager steps_;
  MachineControl control_{steps_};
  int stream_port_ = 9611;
  std::string unix_path_;
  std::string dgram_path_;
  std::unique_ptr<InetListenInfo> tcp_;
  std::unique_ptr<UnixListenInfo> unix_;
  std::unique_ptr<UnixListenInfo> dgram_;
  // The timer's creation against a stop; held across the timer's cancel,
  // which may wait for a post with the control given up.
  Mutex timer_mu_;
  std::unique_ptr<StartdTimer> timer_;
  std::atomic<bool> update_requested_{true};
  std::atomic<bool> stopping_{false};

  // Guards what follows. A Mutex: the tick holds it while it builds the
  // machine record, which looks the machine up in the machine table, whose
  // lock a connection's hello may hold; the tick then gives the thread
  // control up, and a transaction that took the control (a 67) must not
  // wait for this lock while holding it.
  Mutex mu_;
  std::string execute_;
  MachineReadings readings_;
  int poll_seconds_ = 5;        // POLLING_FREQUENCY
  int update_polls_ = 24;       // POLLS_PER_UPDATE
  int acct_seconds_ = 300;      // JOB_ACCT_Q_POLICY
  int limit_seconds_ = 120;     // JOB_LIMIT_POLICY
  long long ticks_ = 0;
  long long last_update_tick_ = -1;
  std::string last_sent_;       // what the last 170 showed of state, classes and steps
  std::string state_;           // the state text and when it was entered
  int entered_ = 0;
  int config_time_ = 0;
  int start_time_ = 0;
  std::string subnet_;
  // The adapters the machine stanza names and the CPUs, read at start-up
  // and on SIGHUP; the adapters' states at each poll.
  std::vector<AdapterStanza> adapter_stanzas_;
  std::vector<AdapterReading> adapter_readings_;
  CpuLayout cpu_layout_;
  std::string sys_root_ = "/sys";
  std::string savelogs_dir_;    // SAVELOGS
  bool savelogs_on_ = false;

  // Guards rotated_ alone; a leaf, never held while anything else is done.
  std::mutex rotated_mu_;
  std::vector<std::string> rotated_;  // logs rotated since the last tick
};

}  // namespace startd

#endif
