// VdNetProcess: the framework layer every daemon of this system derives
// from. It adds the configuration (theConfig, reconfigure under the
// configuration write lock), the start-up hooks with their defaults, the
// central manager name that InboundCmTransAction tests, per-thread
// identity switching and the hooks of the later families (queues to the
// central manager and the local machine daemon, adapters, gang matrices,
// mail), whose defaults do nothing.
#ifndef VDAPI_FRAMEWORK_VD_NET_PROCESS_H
#define VDAPI_FRAMEWORK_VD_NET_PROCESS_H

#include <sys/types.h>

#include <atomic>
#include <memory>

#include "vdapi/framework/net_process.h"

class GangSchedulingMatrix;
class Job;
class MachineQueue;
class Mailer;
class OutboundTransAction;
class RemoteCmdParms;
class ReturnData;
class Step;
class VdConfig;
class VdSwitchAdapter;
namespace vd {
class Configuration;
}

// The accounting word's bits (ACCT).
constexpr int kAcctJob = 0x1;          // A_ON
constexpr int kAcctDetail = 0x2;       // A_DETAIL: the machine daemon records capture events
constexpr int kAcctReservation = 0x8;  // A_RES

class VdNetProcess : public NetProcess {
 public:
  // `kind`: the daemon kind (3 for the purge tool), kept for the log.
  explicit VdNetProcess(int kind = 0);
  ~VdNetProcess() override;

  static VdNetProcess* theVdNetProcess;
  int kind() const { return kind_; }

  // The configuration in use (vd::currentConfig); a shared reference that
  // stays consistent while held.
  static std::shared_ptr<vd::Configuration> theConfig();
  // Reads the configuration files again and swaps them in under the
  // configuration write lock; the one in use stays on failure. 0 / -1.
  int reconfigure();
  // reconfigure's work for a caller that holds the configuration write
  // lock already (a reconfiguration that must run more under that lock).
  int reconfigureLocked();

  // Reads the configuration (::config) and applies STREAM_TIMEOUT. A
  // malformed file is logged and gives 1; a missing one -1.
  int config() override;
  // A CENTRAL_MANAGER_LIST name without an address is logged, naming it:
  // the daemon would start and never reach that central manager without
  // a word. May wait for the resolver (at most 2 s a name).
  void configWarnings() override;
  int initialize(int argc, char** argv) override;
  const char* myDebugName() override { return "vdnetprocess_debug"; }

  virtual void initCommandTable() { table_.clear(); }
  void init_printer(int flag) override { (void)flag; }
  virtual void form_logfilename(string& name) { (void)name; }
  virtual unsigned long long* get_debugflags() { return &debug_flags_; }
  virtual int get_max_log_size() { return 65536; }
  virtual int get_trunc_on_open() { return 0; }
  virtual void init_log() {}
  virtual void init_spool() {}
  virtual void init_execute() {}
  // Security: the folder at `path` (a spool, execute or socket folder) must
  // be a directory owned by root or by uid `owner` (root only for 0 or -1)
  // whose group and other write bits are within `mode`; with the sticky bit
  // in `mode`, a folder that others can write needs the sticky bit as well
  // (vd::checkFolderPermissions). So (spool, 0755, SorvaneUid) accepts a
  // spool written by root and the administrative user only, (execute,
  // 01777, SorvaneUid) one open to all users like /tmp. 0 when it passes;
  // -1 after a D_ALWAYS line naming the folder and the reason.
  virtual int check_path_permissions(const string& path, unsigned int mode, unsigned int owner);
  virtual void init_userid() {}
  virtual void reinit_userid() {}
  // Reads ACCT into the accounting word.
  virtual void init_accounting();
  virtual void init_cm() {}
  virtual void init_cm_recovery() {}
  virtual void init_params() {}
  virtual void do_init_params() {}
  // Installs the peer authentication hooks (munge hellos, verifiers).
  void do_sec_setup() override;
  virtual void init_queues() {}
  virtual void set_daemon_port_numbers() {}
  virtual int minMerrowinstalled() { return 0; }
  // Queue `t` to the central manager's negotiator and collector queues
  // (NEGOTIATOR_STREAM_PORT of the current central manager). 1: queued,
  // the queue owns it; 0 when no central manager is known (the
  // transaction stays the caller's).
  virtual int queueNegotiator(OutboundTransAction* t);
  virtual int queueCollector(OutboundTransAction* t);
  // The starter's send to its machine daemon, synchronous: returns when
  // the transaction has ended (1), with the outcome word set (0 nothing
  // given up, 1 given up on TCP, 2 given up on the Unix queue). It goes
  // over <COMM>/.vandl_startd_sun; given up there, that queue is switched
  // off and the transaction sent once more to this host's
  // STARTD_STREAM_PORT.
  virtual int queueLocalStartd(OutboundTransAction* t);
  virtual void disableLocalStartdQueue() { local_startd_disabled_ = true; }
  virtual int transactionOrigin() { return 0; }
  virtual void cmRecovery(string name, int seconds) { (void)name; (void)seconds; }
  // A new central manager: InboundCmTransAction accepts only it.
  virtual void cmChange(const string& name);
  virtual int check_orphan() { return 0; }
  virtual int statusUpdateAck(int status, Step*) { return status; }
  virtual string& getProcessUidName() { return process_uid_name_; }
  virtual const char* myDCEName() { return "VdNetProcess_DCE"; }
  virtual void newGangSchedulingMatrix(GangSchedulingMatrix*) {}
  virtual void failedToSendGangSchedulingMatrix(long) {}
  virtual void cancelGangSchedulingMatrix(long) {}
  // COMM, cached from the configuration on first use.
  virtual const string& commDirectory();
  virtual void adapterFailure(VdSwitchAdapter*) {}
  virtual void adapterRecovery(VdSwitchAdapter*) {}
  // A new, empty stanza object; the caller owns it.
  virtual VdConfig* allocateConfig();
  virtual void set_reconfig_adapters() {}
  virtual int get_reconfig_adapters() { return 0; }
  virtual void clear_reconfig_adapters() {}
  virtual void set_dynamic_adapters() {}
  virtual int get_dynamic_adapters() { return 0; }
  virtual void clear_dynamic_adapters() {}
  virtual int switchTableIndex() { return 0; }
  virtual void sendRemoteMail(string&, string&, string&, string&, string*) {}
  // Told when a mail for another cluster could not get there (cluster,
  // two unused texts, the reason, the undelivered message); only the
  // queue daemon mails its administrators.
  virtual void sendLocalMailAdmin(string&, string&, string&, string&, string&) {}
  // Whether this daemon sends mail for another cluster's users to that
  // cluster itself (RemoteMailCmd 139) when it is an outbound host for it:
  // only a queue daemon does; the others hand it to one (ForwardMailCmd).
  virtual bool sendsRemoteMail() const { return false; }
  // The return path to a command waiting for a remote request's results
  // (vdapi/client/return_sender.h, which defines them). 1 queued / 0.
  int sendCmdReturnData(RemoteCmdParms* route, int returnType, int dataType, int code, int status,
                        const string& text);
  int sendReturnData(ReturnData* record, const string& cluster, const string& host);
  int sendSubmitReturnData(Job* job, int side, int dataType, int code, int status, const string& text);

  // The SSL environment of a gateway whose multicluster uses SSL: the keys
  // of the SSL listener and of the TLS multicluster queues. Null until set.
  // Any thread.
  SslSecurity* sslSecurity() override { return ssl_.load(); }
  // Installs `security` (initialized; the framework owns it from now on)
  // once: an environment once in use is never replaced or freed while the
  // daemon runs, since its listener and queues may use it at any time; a
  // later call deletes `security` and keeps the first. 0, or -1 for a
  // second call.
  int setSslSecurity(SslSecurity* security);

  // Where core files go (chdir); 0 / -1 with errno.
  int setCoreDir(const char* dir);
  // The calling thread's effective user (vd::setThreadEuid / unsetThreadEuid).
  static int setEuid(uid_t uid);
  static int unsetEuid();
  // The end of the daemon log into `mailer` (vd::tailLogIntoMail).
  static int tailLogIntoMail(Mailer* mailer);

  int accountingFlags() const { return accounting_; }
  bool localStartdQueueDisabled() const { return local_startd_disabled_; }
  int transmitOutcome() const { return transmit_outcome_; }

 protected:
  int kind_;
  unsigned long long debug_flags_ = 0;
  string process_uid_name_;
  string comm_;
  int accounting_ = 0;
  bool local_startd_disabled_ = false;
  int transmit_outcome_ = 0;

 private:
  int queueToCentralManager(const char* service, OutboundTransAction* t);
  std::atomic<SslSecurity*> ssl_{nullptr};
  MachineQueue* startd_unix_queue_ = nullptr;
  MachineQueue* startd_tcp_queue_ = nullptr;
};

#endif
