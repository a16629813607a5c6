// LmDaemon: the queue daemon. One object holds the whole state of the
// daemon: the job, step and reservation trees, the job and reservation
// queue files (behind one door, queue_door.h), the step counters, the
// timers and the drain state. Every part of the daemon reaches it through
// LmDaemon::theLmDaemon.
//
// Start-up runs in the framework's NetProcess::main: initialize (the
// command table), config (configuration, log, security hooks, parameters,
// spool, queue files, recovery, banner), then startThreads (listeners,
// timers, the ResetCM notice). Shutdown is lm_shutdown.cc's. The file
// layout follows the families: trees (lm_trees.cc), state changes of the
// step queue (lm_state_change.cc), queue files and recovery
// (lm_queue_files.cc, lm_recovery.cc), spool names and the clean-up
// (spool_names.h, spool_cleanup.cc), signals and the end (lm_shutdown.cc).
#ifndef SCHEDD_LM_DAEMON_H
#define SCHEDD_LM_DAEMON_H

#include <atomic>
#include <memory>

#include "common/btree.h"
#include "common/ui_list.h"
#include "schedd/queue_door.h"
#include "schedd/schedd_timers.h"
#include "vdapi/framework/listen_info.h"
#include "vdapi/framework/vd_net_process.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/sync/semaphore.h"

class Job;
class JobHistoryFile;
class LmJob;
class Machine;
class Reservation;
class ReservationHistoryFile;
class ScheddJob;
class ScheddStep;
class SslSecurity;
class Step;
class VdMachine;

// The step counters, by what they count (indices of LmDaemon::stepCounts).
enum StepCounter : int {
  kCountRunning = 0,
  kCountStarting,
  kCountPending,
  kCountIdle,
  kCountIdle15,
  kCountHeld,
  kCountRemoved,
  kCountRemovePending,
  kCountCompleted,
  kCountNotRun,
  kCountPreemptPending,
  kCountPreempted,
  kCountResumePending,
  kStepCounterCount  // 13
};

// The performance counters.
enum PerfCounter : int {
  kPerfSubmitted = 0,
  kPerfCompleted,
  kPerfRemoved,
  kPerfVacated,
  kPerfRejected,
  kPerfCounterCount  // 5
};

class LmDaemon : public VdNetProcess {
 public:
  // Which mail a step's change asks for (used by the state machine).
  enum MailId { MAIL_ENDED = 1, MAIL_CANNOT_RUN = 2, MAIL_STARTED = 4 };

  // `kind` goes to the framework (1 for the program). Stores the object in
  // theLmDaemon and installs the daemon's machine and job factories.
  explicit LmDaemon(int kind);
  // Destroys the members; the queue files and history files are closed by
  // shutdown, not here.
  ~LmDaemon() override;

  static LmDaemon* theLmDaemon;

  // ---- framework operations ----
  void startThreads() override;
  void exit(int code) override;
  int initialize(int argc, char** argv) override;
  int config() override;
  void set_sigs() override {}
  const char* netprocessService() override;
  int netprocessStreamPort() override;
  int netprocessDgramPort() override { return 0; }
  const char* myName() override;
  const char* myDebugName() override { return "schedd_debug"; }
  void form_logfilename(string& name) override;
  unsigned long long* get_debugflags() override;
  int get_max_log_size() override;
  int get_trunc_on_open() override;
  void init_params() override;
  void init_spool() override;
  // Installs the peer authentication on its first call only: the framework
  // calls it again after config, when recovery's queues already run.
  void do_sec_setup() override;
  void cmRecovery(string cm, int seconds) override;
  const char* myDCEName() override;
  VdConfig* allocateConfig() override;
  int switchTableIndex() override;
  void handleSigquit() override;
  void handleSigint() override;
  void handleSigterm() override;
  void handleSighup() override;
  // The thirteen steps of the end (lm_shutdown.cc); `code` becomes the exit
  // code. Never returns.
  void shutdown(int code = 0) override;

  // ---- start-up ----
  // The -c directory of the command line; config refuses a COMM that
  // names another.
  void setCommandLineComm(const char* dir) { command_line_comm_ = dir; }
  // The status listener's port: SCHEDD_STATUS_PORT, 9606 by default.
  int statusPort();
  void init_wakeup_timers();
  void resetCM();
  int startStatusConnectionThread();
  int startSslConnectionThread();
  // The central manager InboundCmTransAction accepts: the Vandl_CM record
  // of LOG when there is one, else the first name of CENTRAL_MANAGER_LIST.
  void setStartupCentralManager();
  // Mails the administrators (VANDL_ADMIN) that the SSL environment could
  // not be set up and multicluster processing is off, with the log's tail.
  void sendSslFailureMail();

  // ---- queue files (lm_queue_files.cc) ----
  // Null on success, else an error the caller deletes.
  VdError* createJobQueue();
  VdError* createReservationQueue();
  int createCluster();
  int createRid();
  QueueDoor& queueDoor() { return door_; }

  // ---- recovery (lm_recovery.cc) ----
  void readReservationQueue();
  void readJobQueue();
  static int jobFromSpool(Job* job);
  static int scanQueueReservation(Reservation* r);
  void doScanQueueJob(Job* job);
  void requeueAllSteps();
  // Removes the files of the spool that belong to no job of the start-up
  // list (spool_cleanup.cc). 0, -1 when the directory cannot be read.
  int removeJobFilesFromSpool();
  // Drops, before the clean-up, the jobs of the start-up list whose arrival
  // never finished (never acknowledged to their submitter).
  void dropUnfinishedArrivals();

  // ---- trees (lm_trees.cc) ----
  ScheddStep* findStep(const string& id, const char* caller);
  ScheddStep* findStep(Step* step, const char* caller);
  ScheddStep* getStep(Step* step, const char* caller);
  ScheddJob* findJob(string& id);
  int insertJob(LmJob* job, int flag);
  ScheddStep* insertStep(Step* step, int flag);
  void deleteJob(Job* job);
  void setStepCounts(Step* step);
  void displayScheddJobTree(const char* caller);
  void displayScheddStepTree(const char* caller);
  // The SIGHUP dumps: written only with print_btree_info_schedd true, and
  // only when the tree has entries; see lm_trees.cc for the file's form.
  void print_Reservation(const char* path);
  void print_Step(const char* path);
  int jobCount();
  int stepCount();
  int reservationCount();

  virtual ScheddStep* doFindStep(const string& id, const char* caller);
  virtual ScheddStep* doFindStep(Step* step, const char* caller);
  virtual ScheddStep* doGetStep(Step* step, const char* caller);
  virtual ScheddJob* doFindJob(string& id);
  virtual void doDeleteJob(Job* job);
  virtual ScheddJob* doGetJob(LmJob* job);

  // The byte-wise orders of the job and step trees.
  static int sj_compare(void* entry, void* key);
  static int ss_compare(void* entry, void* key);

  // ---- the step queue's state changes (lm_state_change.cc) ----
  // The caller holds the step's lock and a reference.
  void requeueStep(ScheddStep* step, int newState);
  void requeueStepFlags(ScheddStep* step, int flags);
  void enqueueStep(ScheddStep* step);
  void dequeueStep(ScheddStep* step);
  void syncNewStep(ScheddStep* step);

  // ---- members of later families (lm_later.cc): until those land they
  // log one D_FULLDEBUG line and change nothing ----
  virtual void verifyJobStatus(ScheddStep* step);
  virtual void jobStatusCommand(ScheddStep* step, int index);
  virtual void startStepsTerminatedThread(ScheddJob* job);

  // ---- machine factory ----
  static Machine* allocateMachine(const string& name);

  // ---- counters ----
  // A snapshot of counter `which`, under count_lock.
  int stepCount(StepCounter which);
  int perfCount(PerfCounter which);
  void addPerf(PerfCounter which, int n);

  int exitCode() const { return exit_code_; }
  int shuttingDown() const { return shutting_down_.load(); }
  int drainState() const { return drain_state_; }
  JobQueueTimer& jobQueueTimer() { return job_queue_timer_; }
  ContextTimer& contextTimer() { return context_timer_; }
  CkptCleanupTimer& ckptCleanupTimer() { return ckpt_cleanup_timer_; }
  const string& spoolDir() const { return spool_; }
  const string& jobQueuePath() const { return job_queue_path_; }
  InetListenInfo& statusListener() { return status_listener_; }
  VdMachine* ownMachine() const { return own_machine_; }
  // The limit of central-manager silence: CENTRAL_MANAGER_HEARTBEAT_INTERVAL.
  int cmTimeoutLimit();

  // Locks (see each use for what they guard).
  Semaphore globalScheddTreeLock{1, 0};             // job tree, step tree, job numbers
  Semaphore globalScheddReservationTreeLock{1, 0};  // reservation tree, reservation numbers
  Semaphore count_lock{1, 0};                       // step_counts_, perf_counts_
  Semaphore ckpt_cleanup_lock{1, 0};                // the spool's ckpt_file_list

 protected:
  // The thirteen steps, run on a thread of their own (lm_shutdown.cc).
  void runShutdown();
  static void shutdownBody(void* arg);
  // What a signal handler does: marks the shutdown begun and runs it on a
  // thread of its own (after the mark, any further request _exits).
  void shutdownInBackground(int code);
  // Writes `write` to a new file beside `path` and renames it over `path`
  // (O_EXCL | O_NOFOLLOW, 0600): a planted link is replaced, never
  // followed.
  static void writeDumpFile(const char* path, const string& text);

  BTree reservation_tree_;
  BT_Path reservation_path_{&reservation_tree_};
  BTree step_tree_;
  BT_Path step_path_{&step_tree_};
  BTree job_tree_;
  BT_Path job_path_{&job_tree_};
  InetListenInfo stream_listener_{9605};
  InetListenInfo status_listener_{9606};
  InetListenInfo ssl_listener_{0};
  ContextTimer context_timer_;
  JobQueueTimer job_queue_timer_{75};
  CkptCleanupTimer ckpt_cleanup_timer_;
  int exit_code_ = 0;
  UiList<Job> startup_jobs_;
  string job_queue_path_;
  string reservation_queue_path_;
  int drain_state_ = 0;
  JobHistoryFile* job_history_ = nullptr;
  ReservationHistoryFile* reservation_history_ = nullptr;
  QueueDoor door_;
  int step_counts_[kStepCounterCount] = {};  // under count_lock
  int perf_counts_[kPerfCounterCount] = {};  // under count_lock
  std::atomic<int> shutting_down_{0};
  int switch_table_counter_ = 0;  // under switch_table_lock_
  Semaphore switch_table_lock_{1, 0};

  string spool_;
  string command_line_comm_;
  VdMachine* own_machine_ = nullptr;
  std::unique_ptr<SslSecurity> ssl_;
  bool sec_setup_done_ = false;
};

#endif
