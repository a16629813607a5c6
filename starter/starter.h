// Starter: the process the machine daemon starts for one job step on one
// machine. Single-threaded: everything after start-up runs as an event of
// SingleThread::dispatcher() (connections on the starter's Unix sockets,
// child ends and pipe data, timers, signals through the signalfd).
//
// Start-up: options and the protocol and communication directory checks
// (exit codes 1-9, see starter_options.cc), the Unix socket
// <COMM>/.<pid>_startd_sun, then the step: fetched with SendJobStep (88)
// under -s, else announced with AvailableStarter (129) and received as
// JobStepCmd (128). The job manager then runs the step and ends the
// process through exit().
#ifndef STARTER_STARTER_H
#define STARTER_STARTER_H

#include <sys/types.h>

#include "vdapi/base/vd_string.h"
#include "vdapi/framework/listen_info.h"
#include "vdapi/framework/single_net_process.h"
#include "vdapi/sync/timer.h"

class DescriptorSocket;
class Job;
class JobMgr;
class OutboundTransAction;
class Starter;
class Step;
class StatusMgr;

// Posted by the orphan timer (through the loop, on the starter's thread).
class OrphanTimerEvent : public VdSingleNetProcess::LoopEvent {
 public:
  explicit OrphanTimerEvent(Starter* starter);
};

class Starter : public VdSingleNetProcess {
 public:
  // The protocol the machine daemon must speak (-p).
  static constexpr int kProtocolVersion = 122;

  explicit Starter(int kind);
  ~Starter() override;

  // The one starter of the process, set by the constructor.
  static Starter* theStarter;
  // The prefix of the starter's log lines: "<Uninitialized Job>" until
  // processJob sets the starter step id.
  static const char* step_id;

  // Framework overrides.
  void startThreads() override;
  [[noreturn]] void exit(int status) override;
  int initialize(int argc, char** argv) override;
  int config() override;
  void set_sigs() override;
  void usage() override;
  const char* netprocessUnixPath() override { return own_unix_path_.c_str(); }
  const char* myName() override;
  const char* myDCEName() override;
  void init_printer(int flag) override;
  void form_logfilename(string& name) override;
  void init_userid() override;
  void init_params() override;
  int check_orphan() override;
  void set_reconfig_adapters() override { reconfig_adapters_ = 1; }
  int get_reconfig_adapters() override { return reconfig_adapters_; }
  void clear_reconfig_adapters() override { reconfig_adapters_ = 0; }
  void set_dynamic_adapters() override { dynamic_adapters_ = 1; }
  int get_dynamic_adapters() override { return dynamic_adapters_; }
  void clear_dynamic_adapters() override { dynamic_adapters_ = 0; }
  void handleSigquit() override;
  void handleSigint() override;
  void handleSigterm() override;
  void handleSighup() override;
  void handleSigtstp() override;
  void handleSigusr1() override;
  void handleSigusr2() override;
  void handleSigcont() override;

  // The step from JobStepCmd (128); null ends with 7. Takes `job` over.
  void assignJob(Job* job);
  // Creates the job manager and starts (or recovers) the step.
  void processJob();
  // Sends `tx` to the local machine daemon (Unix path, then TCP: the
  // library's queueLocalStartd), with effective uid 0. 1 when it was given
  // up, else 0.
  int enqueueToStartd(OutboundTransAction* tx);
  // A JobLimit (78) notice: types 1, 3, 5 soft, 0, 2, 4 hard, others
  // ignored.
  void jobLimitExceeded(int type);
  // Makes the administrator the real user of the process. 0 / -1.
  int setVandlUid();

  // SIGSEGV, SIGABRT, SIGILL: log a line and dump core in the core
  // directory (-C), else /tmp.
  void setCoreDumpHandlers();
  // Opens <COMM>/.<starter step id>_child_sun for the step's own
  // processes: the job owner's, 0600, opened with effective uid 0. 0, or
  // 1 with the failure text in `error`.
  int childListenSocket(Step* step, string& error);
  // Opens <COMM>/.<pid>_pos_sun, the descriptor socket of a parallel
  // step; descriptors go to the job manager's runSlaveTask. 0 / 1.
  int enableBaseUnixSocket(string& error);

  void enableOrphanTimer();
  void orphanTimerFired();
  // Logs the communication directory inconsistency and mails it to the
  // administrators.
  void reportCommDirError();

  // Marks that the step's own processes have all ended here.
  void stepProcessesEnded() { processes_ended_ = true; }
  // After a failed send to the machine daemon: true when it is not worth
  // another attempt, because the step's processes have ended and the
  // daemon has ended on purpose (its Unix socket is removed and its port
  // refuses). The outcome is in the final status file, which the daemon
  // reads when it starts again and finds this starter ended; waiting out
  // the whole retry window would only keep the starter alive for half a
  // minute after the step. Logs the give-up of `what`.
  bool machineDaemonGone(const char* what);

  // The outbound transactions' outcome word: 0 nothing, 1 given up towards
  // a port (or the step request refused), 2 given up on the Unix path.
  int& outcome() { return outcome_; }

  Job* job() const { return job_; }
  JobMgr* jobMgr() const { return job_mgr_; }
  // The status manager that reports the step while no job manager runs it.
  StatusMgr* statusMgr() const { return status_mgr_; }
  const string& stepIdText() const { return step_id_; }
  const string& programName() const { return program_name_; }
  const char* baseName() const { return base_name_; }
  const string& commDir() const { return comm_dir_; }
  const string& coreDir() const { return core_dir_; }
  UnixListenInfo* childListenInfo() const { return child_listen_; }
  UnixListenInfo* startdListenInfo() const { return startd_listen_; }
  UnixListenInfo* baseUnixInfo() const { return base_unix_; }
  const string& childSocketPath() const { return child_socket_path_; }
  pid_t parentPid() const { return parent_pid_; }

  // The owner of the assigned job (from its credential): uid and gid, -1
  // before a job.
  uid_t ownerUid() const { return owner_uid_; }
  gid_t ownerGid() const { return owner_gid_; }

 private:
  // The step's configuration check: the step's first step, its count and
  // its job type. Reports a step that no manager runs and exits.
  void runWithoutManager(Step* step);
  void buildStepId();
  void reconfigIfChanged();
  void removeLog();

  Timer orphan_timer_;
  OrphanTimerEvent orphan_event_;
  JobMgr* job_mgr_ = nullptr;
  StatusMgr* status_mgr_ = nullptr;
  Job* job_ = nullptr;
  string protocol_;
  string step_id_;
  string log_file_;
  int recovery_ = 0;
  UnixListenInfo* child_listen_ = nullptr;
  UnixListenInfo* base_unix_ = nullptr;
  UnixListenInfo* startd_listen_ = nullptr;
  string child_socket_path_;
  DescriptorSocket* descriptor_socket_ = nullptr;
  string own_unix_path_;
  int outcome_ = 0;
  bool processes_ended_ = false;
  int reconfig_adapters_ = 0;
  int dynamic_adapters_ = 0;

  string program_name_;
  const char* base_name_ = "";
  string core_dir_;
  string comm_dir_;
  bool comm_given_ = false;
  pid_t parent_pid_ = -1;
  uid_t owner_uid_ = static_cast<uid_t>(-1);
  gid_t owner_gid_ = static_cast<gid_t>(-1);
};

#endif
