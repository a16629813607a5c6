// The daemon object: construction, the framework's fixed answers, the
// command table, and the configuration step of start-up.
#include "schedd/lm_daemon.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "schedd/schedd_commands.h"
#include "schedd/schedd_job.h"
#include "schedd/schedd_machine.h"
#include "schedd/schedd_step.h"
#include "schedd/stop_points.h"
#include "schedd/notices.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/auth/ssl_security.h"
#include "vdapi/config/cluster_routing.h"
#include "vdapi/config/cm_record.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/log_config.h"
#include "vdapi/mail/local_mailer.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/sync/thread.h"

LmDaemon* LmDaemon::theLmDaemon = nullptr;

namespace {

int intParam(const char* key, int fallback) {
  string v = param(key);
  if (v.length() == 0) return fallback;
  char* end = nullptr;
  long n = strtol(v.c_str(), &end, 10);
  return end == v.c_str() ? fallback : static_cast<int>(n);
}

}  // namespace

LmDaemon::LmDaemon(int kind) : VdNetProcess(kind) {
  theLmDaemon = this;
  Machine::_allocFcn = LmDaemon::allocateMachine;
  Job::_allocFcn = LmJob::createLmJob;
}

LmDaemon::~LmDaemon() {
  // A forced completion the heartbeat started uses this object.
  waitForcedCompletions();
}

Machine* LmDaemon::allocateMachine(const string& name) { return new ScheddMachine(name); }

const char* LmDaemon::netprocessService() { return ScheddService; }
const char* LmDaemon::myName() { return scheddName; }
const char* LmDaemon::myDCEName() { return scheddName_DCE; }

int LmDaemon::netprocessStreamPort() { return intParam("SCHEDD_STREAM_PORT", 9605); }
int LmDaemon::statusPort() { return intParam("SCHEDD_STATUS_PORT", 9606); }
int LmDaemon::cmTimeoutLimit() { return intParam("CENTRAL_MANAGER_HEARTBEAT_INTERVAL", 300); }

void LmDaemon::form_logfilename(string& name) { name = param("SCHEDD_LOG"); }
unsigned long long* LmDaemon::get_debugflags() { return &debug_flags_; }
int LmDaemon::get_max_log_size() { return intParam("MAX_SCHEDD_LOG", 65536); }
int LmDaemon::get_trunc_on_open() {
  string v = param("TRUNC_SCHEDD_LOG_ON_OPEN");
  return v.length() > 0 && (v.c_str()[0] == 't' || v.c_str()[0] == 'T');
}

VdConfig* LmDaemon::allocateConfig() { return new VdConfig(string(""), 0, 0); }

int LmDaemon::switchTableIndex() {
  static const char* const kFn = "virtual int LmDaemon::switchTableIndex()";
  vd::NamedLockGuard g(switch_table_lock_, vd::LockMode::kWrite, kFn, kFn);
  return switch_table_counter_++;
}

int LmDaemon::initialize(int argc, char** argv) {
  int rc = VdNetProcess::initialize(argc, argv);
  if (rc != 0) return rc;
  installScheddCommands(table_);
  return 0;
}

void LmDaemon::do_sec_setup() {
  if (sec_setup_done_) return;
  sec_setup_done_ = true;
  VdNetProcess::do_sec_setup();
  if (param_has_value_ic("SECURITY_MECHANISM", "DCE")) {
    dprintfx(D_ALWAYS, "%s: DCE security is not available on this system.\n", "virtual void LmDaemon::do_sec_setup()");
  }
}

void LmDaemon::setStartupCentralManager() {
  string name = vd::activeCentralManager();
  if (name.length() > 0) cmChange(name);
}

int LmDaemon::config() {
  int rc = VdNetProcess::config();
  if (rc != 0) return rc < 0 ? 1 : rc;
  try {
    dprintf_config("SCHEDD", -1);
  } catch (VdError* e) {
    string text;
    e->explain(text);
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    delete e;
    return 1;
  }
  if (command_line_comm_.length() > 0) {
    string comm = param("COMM");
    if (comm.length() > 0 && comm != command_line_comm_) {
      dprintfx(D_ALWAYS, "%s: The communication directory %s of the command line is not COMM (%s).\n", myName(),
               command_line_comm_.c_str(), comm.c_str());
      return 1;
    }
  }
  do_sec_setup();
  // Before recovery and the listeners: the central manager filter accepts
  // only the manager named here (a CM_Notify changes it later).
  setStartupCentralManager();
  init_params();
  init_spool();
  if (VdError* e = createReservationQueue()) {
    string text;
    e->explain(text);
    dprintfx(D_ALWAYS, "RES: %s", text.c_str());
    delete e;
    exit(1);
  }
  if (VdError* e = createJobQueue()) {
    string text;
    e->explain(text);
    dprintfx(D_ALWAYS, "%s", text.c_str());
    delete e;
    exit(1);
  }
  vd_schedd::readStopPoint();
  readReservationQueue();
  readJobQueue();
  startNumbersAboveEarlierOnes();
  dprintfx(D_ALWAYS, "************************************************\n");
  dprintfx(D_ALWAYS, "**          VANDL_SCHEDD STARTING UP          **\n");
  dprintfx(D_ALWAYS, "************************************************\n");
  dprintfx(D_ALWAYS, "\n");
  return 0;
}

void LmDaemon::init_params() {
  static const char* const kFn = "virtual void LmDaemon::init_params()";
  VdNetProcess::init_params();
  init_accounting();
  VdConfig::print_SCHEDD_btree_info();
  initHistoryFiles();

  VdCluster* cluster = VdConfig::this_cluster;
  if (!cluster || !cluster->multicluster()) return;
  VdMCluster* mc = cluster->getMCluster();
  if (!mc) return;
  bool wanted = mc->security() == 1 && vd::amIGatewayMachine(OfficialHostname.c_str());
  string ciphers = mc->sslCipherList();
  mc->rel_ref(0);
  if (!wanted) return;
  if (SslSecurity* held = sslSecurity()) {
    held->readKeys();
    return;
  }
  auto* security = new SslSecurity();
  if (security->initializeSsl("", ciphers.c_str()) != 0) {
    delete security;
    dprintfx(D_ALWAYS,
             "%s: Unable to initialize the SSL security environment. Multi-cluster processing will be disabled.\n",
             kFn);
    sendSslFailureMail();
    cluster->setMulticluster(0);
    return;
  }
  setSslSecurity(security);
}

string LmDaemon::adminRecipients() {
  string out;
  string admins = param("VANDL_ADMIN");
  const char* p = admins.c_str();
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == ',') p++;
    const char* e = p;
    while (*e && *e != ' ' && *e != '\t' && *e != ',') e++;
    if (e > p) out = out + string(std::string(p, e - p).c_str()) + " ";
    p = e;
  }
  return out;
}

void LmDaemon::sendSslFailureMail() {
  dprintfx(D_MUSTER, "Reporting SSL initialization failure to administrators.\n");
  string recipients = adminRecipients();
  if (recipients.length() == 0) return;
  string subject, body;
  dprintfToBuf(subject, 0x82, 20, 32, "Vandrel Problem\n");
  dprintfToBuf(body, 0x82, 54, 8,
               "Vandrel is unable to initialize the SSL security environment on machine %s.\nMulticluster processing "
               "will be disabled on the machine.\n\n",
               OfficialHostname.c_str());
  LocalMailer mail;
  if (mail.initialize(recipients, "", subject) == 0) return;
  mail.append_line("%s", body.c_str());
  tailLogIntoMail(&mail);
  mail.send();
}

void LmDaemon::init_spool() {
  static const char* const kFn = "virtual void LmDaemon::init_spool()";
  spool_ = param("SPOOL");
  struct stat st;
  const char* why = nullptr;
  if (spool_.length() == 0) {
    why = "SPOOL is not set";
  } else if (stat(spool_.c_str(), &st) != 0) {
    why = strerror(errno);
  } else if (!S_ISDIR(st.st_mode)) {
    why = "not a directory";
  } else if (access(spool_.c_str(), W_OK | X_OK) != 0) {
    why = "not writable by the daemon";
  } else if (check_path_permissions(spool_, 0755, SorvaneUid) != 0) {
    why = "writable by users other than root and the administrative user";
  }
  if (why) {
    dprintfx(D_ALWAYS, "%s: Cannot use the spool directory \"%s\": %s.\n", kFn, spool_.c_str(), why);
    exit(1);
  }
  own_machine_ = dynamic_cast<VdMachine*>(Machine::get_machine(OfficialHostname.c_str()));
}

void LmDaemon::init_wakeup_timers() {
  static const char* const kFn = "init_wakeup_timers";
  int interval = intParam("SCHEDD_INTERVAL", 0);
  if (interval < 0) {
    // A negative period would stop the timer for good.
    dprintfx(D_ALWAYS, "%s: SCHEDD_INTERVAL %d is negative; taken as 0.\n", kFn, interval);
    interval = 0;
  }
  int ms;
  if (interval == 0) {
    dprintfx(D_ALWAYS, "init_wakeup_timers: Using default SCHEDD_INTERVAL %d.\n", 120);
    ms = 120000;
  } else {
    dprintfx(D_ALWAYS, "init_wakeup_timers: Set SCHEDD_INTERVAL to %d.\n", interval);
    ms = interval * 1000;
  }
  context_timer_.update_interval(ms);
  context_timer_.wakeup();
  job_queue_timer_.setThreshold(50);
  job_queue_timer_.update_interval(43200000);
  int ckpt = intParam("CKPT_CLEANUP_INTERVAL", 0);
  if (ckpt >= 1) {
    dprintfx(D_ALWAYS, "init_wakeup_timers: Set CKPT_CLEANUP_INTERVAL to %d.\n", ckpt);
    ckpt_cleanup_timer_.update_interval(ckpt * 1000);
    ckpt_cleanup_timer_.wakeup();
  } else {
    ckpt_cleanup_timer_.update_interval(0);
  }
}

int LmDaemon::startStatusConnectionThread() {
  status_listener_.setPort(statusPort());
  return startStreamConnectionThread(status_listener_);
}

int LmDaemon::startSslConnectionThread() {
  int port = 0;
  {
    vd::MClusterRef m;
    if (m.get()) port = m.get()->secureScheddPort();
  }
  if (port <= 0) {
    dprintfx(D_ALWAYS, "%s: the local cluster stanza gives no secure_schedd_port; no SSL listener is started.\n",
             "int LmDaemon::startSslConnectionThread()");
    return 0;
  }
  ssl_listener_.setPort(port);
  ssl_listener_.setConnectionKind(InetListenInfo::kSslConnection);
  ssl_listener_.setService(ScheddSslService);
  return startStreamConnectionThread(ssl_listener_);
}

int LmDaemon::startInboundConnectionThread() {
  // Another cluster's queue daemons reach a gateway at the local stanza's
  // inbound port; where it is not the stream port, it is one more
  // listener of the same table.
  int port = 0;
  {
    vd::MClusterRef m;
    if (m.get() && vd::amIGatewayMachine(OfficialHostname.c_str())) port = m.get()->inboundScheddPort();
  }
  if (port <= 0 || port == stream_listener_.port()) return 0;
  inbound_listener_.setPort(port);
  return startStreamConnectionThread(inbound_listener_);
}

bool LmDaemon::servesRemoteCluster(const vd::PeerIdentity& peer) {
  if (!peer.isRemoteClusterDaemon()) return false;
  vd::MClusterRef m(true);
  if (!m.get()) return false;
  // Security: with SSL between the clusters another cluster proves itself
  // by its key on the SSL listener only, never by a munge hello.
  bool ssl = m.get()->security() == 1;
  if (ssl && peer.method != vd::PeerMethod::kTls) {
    dprintfx(D_ALWAYS, "%s: %s of cluster %s is not served: the clusters use SSL, and another cluster's queue daemon is "
             "served on the SSL listener only.\n", myName(), peer.describe().c_str(), peer.remote_cluster.c_str());
    return false;
  }
  return ssl == (peer.method == vd::PeerMethod::kTls);
}

void LmDaemon::startThreads() {
  static const char* const kFn = "virtual void LmDaemon::startThreads()";
  stream_listener_.setPort(netprocessStreamPort());
  int rc = startStreamConnectionThread(stream_listener_);
  int rs = rc == 0 ? startStatusConnectionThread() : 0;
  if (rc != 0 || rs != 0) {
    dprintfx(D_ALWAYS, "%s: Cannot listen on port %d: %s\n", kFn, rc != 0 ? stream_listener_.port() : statusPort(),
             strerror(-(rc != 0 ? rc : rs)));
    exit(1);
  }
  if (sslSecurity()) startSslConnectionThread();
  if (int ri = startInboundConnectionThread(); ri != 0) {
    dprintfx(D_ALWAYS, "%s: Cannot listen on the inbound port %d: %s\n", kFn, inbound_listener_.port(), strerror(-ri));
  }
  init_wakeup_timers();
  Thread::synchronize();
  resetCM();
  // Once the listeners and the TLS set-up are in place: the transfers cut
  // off by the last stop go on.
  resumeTransfers();
}

void LmDaemon::resetCM() {
  static const char* const kFn = "void LmDaemon::resetCM()";
  ResetCMOutboundTransaction* t = new ResetCMOutboundTransaction(vd::currentCentralManager());
  t->get_ref(kFn);
  sendToNegotiator(t);
  t->rel_ref(kFn);
}

int LmDaemon::stepCount(StepCounter which) {
  vd::ValueLockGuard g(count_lock, vd::LockMode::kWrite, "int LmDaemon::stepCount(StepCounter)", "count_lock");
  return step_counts_[which];
}

int LmDaemon::perfCount(PerfCounter which) {
  vd::ValueLockGuard g(count_lock, vd::LockMode::kWrite, "int LmDaemon::perfCount(PerfCounter)", "count_lock");
  return perf_counts_[which];
}

void LmDaemon::addPerf(PerfCounter which, int n) {
  vd::ValueLockGuard g(count_lock, vd::LockMode::kWrite, "void LmDaemon::addPerf(PerfCounter, int)", "count_lock");
  perf_counts_[which] += n;
}
