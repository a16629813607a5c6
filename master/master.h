// Master: the daemon object of Vandl_master, one per process, reached
// through Master::theMaster. It starts and supervises the daemons of its
// machine (daemon_process.h), takes part in central manager failover
// (cm_recovery.h), passes the administrator's orders on to the local
// daemons (local_orders.h) and watches the file systems they write to
// (fs_monitor.h).
//
// Locks, taken in this order: shuttingDownLock, daemonListLock, then one
// daemon's own lock. The configuration lock of the framework is held for
// read by transactions and timers, for write by a reconfiguration and by
// the central manager state changes.
#ifndef MASTER_MASTER_H
#define MASTER_MASTER_H

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "master/active_schedds.h"
#include "master/cm_recovery.h"
#include "master/daemon_process.h"
#include "vdapi/framework/listen_info.h"
#include "vdapi/framework/vd_net_process.h"
#include "vdapi/sync/interval_timer.h"
#include "vdapi/sync/semaphore.h"

class CtlParms;
class FileSystemIntervalTimer;
class OutboundTransAction;
class Printer;

// Lowers every daemon's death count by one each period.
class RestartTimer : public IntervalTimer {
 public:
  ~RestartTimer() override;
  void IntervalAction() override;
};

class Master : public VdNetProcess {
 public:
  enum DaemonIndex { kCentralManager = 0, kSchedd = 1, kStartd = 2, kKbdd = 3, kGSmonitor = 4, kSlots = 5 };
  enum CmState { kCmNone = 0, kCmStandby = 1, kCmActive = 2 };
  static constexpr int kPrimaryRole = 0x1;
  static constexpr int kAlternateRole = 0x80;

  Master();
  ~Master() override;
  static Master* theMaster;

  // Class-wide start-up state, set by main before the object exists.
  static int background;   // 0 when the first argument is -f
  static int quietmode;    // -q
  // The write end of the start-up result pipe (-1 in the foreground or
  // once used): one byte tells the waiting parent that the start worked.
  static int startupPipe;
  // Writes the start-up byte (once); the parent then exits 0.
  static void reportStarted();
  // Closes the pipe without the byte; the parent takes the child's status.
  static void reportNotStarted();

  // The root check, then NetProcess::main.
  int main(int argc, char** argv) override;

  // Framework overrides.
  int initialize(int argc, char** argv) override;
  int config() override;
  void usage() override;
  void init_printer(int flag) override;
  void set_sigs() override;
  void startThreads() override;
  void exit(int code) override;
  void handleOpenReturn(int rc) override;
  const char* netprocessService() override;
  int netprocessStreamPort() override;
  int netprocessDgramPort() override;
  const char* myName() override;
  const char* myDebugName() override { return "master_debug"; }
  int transactionOrigin() override { return 9; }
  const char* myDCEName() override;
  const string& commDirectory() override;
  void init_params() override;
  void form_logfilename(string& name) override;
  void handleSigquit() override;
  void handleSigint() override;
  void handleSigterm() override;
  void handleSighup() override;

  // --- Configuration (master_config.cc) ---
  static void init_environ();
  int run_vandlrc();

  // --- Start-up checks (startup_checks.cc) ---
  int write_to_stderr();
  int daemon_running(int port);
  void give_startup_errors(const char* name);
  [[noreturn]] void versionListing();

  // --- The daemon table (daemon_table.cc) ---
  // Entries 0-4: 1 for a daemon that runs here.
  void runnableDaemons(std::vector<int>& runnable);
  int validateRunnableDaemons(std::vector<int>& runnable);
  int startStopReconfig(std::vector<int>& runnable, std::vector<DaemonProcess*>& removed);
  void moveDaemons();
  void terminateDaemons();
  void startCentralManager();
  void stopCentralManager();
  void decrementRestartCounts();
  // The daemon in `slot` with a reference for the caller (rel_ref), or null.
  DaemonProcess* daemonAt(int slot);
  bool slotFilled(int slot);
  // Waits for each stopped daemon, at most the stop bound, then SIGKILL.
  static void awaitStopped(std::vector<DaemonProcess*>& stopped);
  // How long a stopping daemon is waited for before SIGKILL, in ms
  // (already divided by TIMER_SCALE).
  static int stopBoundMs();

  // --- Signals, reconfiguration, shutdown (shutdown.cc) ---
  void reconfigCmd();
  void shutdownCmd();
  void restart_master();
  // Begins the shutdown (once) ending with `code`.
  void sigShutdown(int code = 0);
  static void startShutdown(void* master);
  static void sigintShutdownRestart(void* master);
  static void sighupReconfig(void* master);
  [[noreturn]] void endProcess();
  bool shuttingDown();
  void stopTimers();

  // --- Mail (admin_mail.cc) ---
  void obituary(int status, const string& daemon, const string& log);
  void mail_exceeded_restarts_per_hour(const char* daemon);
  void mail_to_admin(const string& subject, const string& first, int lines);
  // The recipients: every administrator followed by a blank; "" for none.
  static string adminRecipients();

  // --- Orders to the local daemons (local_orders.cc) ---
  void sendDrainCommand(int target);
  void sendResumeCommand(int target);
  void sendFlushCommand();
  void sendSuspendCommand();
  void sendDrainClassCommand(int target, CtlParms* parms);
  void sendResumeClassCommand(int target, CtlParms* parms);
  void sendAcctEventCommand(CtlParms* parms);
  int enableLogs(int on);
  void enableSavelogs(int on);
  void enableAccounting(int on);
  void enableReservationAccounting(int on);
  // Queues `t` to the local startd or schedd (slot 2 or 1); releases the
  // caller's hold when not queued. Virtual so that a test can see in which
  // order the orders are queued.
  virtual void queueLocal(int slot, OutboundTransAction* t);
  void start_fs_monitor();
  bool savelogsFlag() const { return clusterSavelogs_.load(); }

  // --- Central manager recovery (cm_recovery.cc) ---
  void cmr_init();
  void check_on_cm(long long now_ms);
  void updateCMRentry(int index);
  void enter_CM_state();
  void exit_CM_state(int index);
  void send_heartbeats();
  void cm_heartbeat(const string& sender);
  void cm_notify(const string& name);
  void cm_retiring(const string& sender);
  void cm_request(const string& requester);
  void send_CM_requests();
  void cm_timeout(string name);
  void sendCMnotifications();
  void sendLocalCMnotifications();
  void changeLastKnownCM(const string& name);
  void reset_protocol(const string& machine, int value);
  // What a state change left to do once the configuration write lock is
  // given back: start or stop the central manager (bounded), the mails.
  void runPendingCmActions();
  // The cmr entry named `name` (vd::nameCompare), -1 for none.
  int cmrIndexOf(const string& name) const;
  bool inCmList(const string& host) const { return cmrIndexOf(host) >= 0; }

  // Fields; the comment names the lock where one guards them.
  int cmState = 0;           // configuration lock
  int cmTimeout = 0;         // seconds
  int cmHeartbeat = 0;       // seconds
  int reconfigCount = 0;
  time_t cmStateTime = 0;
  DaemonProcess* daemonList[kSlots] = {};  // daemonListLock
  Semaphore daemonListLock{1, 0};
  RestartTimer restartTimer;
  CMRTimer cmrTimer;
  ScheddHostTimer scheddHostTimer;
  FileSystemIntervalTimer* fsTimer = nullptr;
  string masterExecutable;
  string masterLog;
  string lastKnownCM;
  string binDirectory;
  string cmLogDirectory;
  std::vector<CmrEntry> cmr_list;  // configuration lock
  int cmrInterval = 0;
  int restartInterval = 0;
  int cmRole = 0;
  int machineAuthenticate = 0;
  int versionOption = 0;
  int terminalOption = 0;
  int noDaemonsOption = 0;
  int primaryCM = 0;
  int publishObituaries = 0;
  int restartsPerHour = 0;
  int drainedOption = 0;
  int obituaryLines = 0;
  int daemonsFound = 0;
  int cmrOwnIndex = 0;
  int cmrCurrentIndex = 0;
  int restartedOption = 0;
  std::atomic<int> savelogsEnabled{1};
  Semaphore* listeningCount = nullptr;
  Semaphore shuttingDownLock{1, 0};
  int shutdownFlag = 0;  // shuttingDownLock
  int exitCode = 0;      // shuttingDownLock
  ActiveScheddList activeSchedds;

  const string& programPath() const { return program_path_; }
  const string& baseName() const { return base_name_; }
  const string& coreDirectoryOption() const { return core_dir_; }
  int foregroundCount() const { return foreground_; }
  // Whether this is the first configuration pass (start-up).
  bool firstConfig() const { return reconfigCount == 0 && !configured_; }

 private:
  string program_path_;
  string base_name_;
  string core_dir_;
  int foreground_ = 0;
  bool configured_ = false;
  // The cluster's save-logs-enabled flag: set at start when SAVELOGS is,
  // changed only by enableSavelogs, kept across reconfigurations.
  std::atomic<bool> clusterSavelogs_{false};
  struct PendingCm {
    bool start = false;
    bool stop = false;
    bool mailEnter = false;
    bool mailExit = false;
  };
  std::mutex pending_lock_;
  PendingCm pending_;  // pending_lock_
  bool savelogs_initialised_ = false;
  InetListenInfo* stream_info_ = nullptr;
  InetListenInfo* dgram_info_ = nullptr;
  Printer* stderr_printer_ = nullptr;
  Printer* stdout_printer_ = nullptr;
  friend class MasterTestAccess;
};

// Words of a blank-separated list.
std::vector<string> splitWords(const string& text);
// 1 for true/yes/1 in any case, 0 for false/no/0, `dflt` otherwise.
int boolParam(const char* key, int dflt);
int intParam(const char* key, int dflt);

#endif
