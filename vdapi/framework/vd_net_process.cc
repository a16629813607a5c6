/*
 * Gives a daemon its configuration life cycle and its ways to send outbound transactions. config
 * reads the files at start and reconfigure reads them again under the write lock; both go through
 * readConfig, which also applies the stream timeout, and then refresh the accounting word.
 * Transactions for the central manager are queued on its machine object, while those for the local
 * machine daemon use two queues owned here, Unix first and TCP as the fallback.
 */
#include "vdapi/framework/vd_net_process.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "vdapi/base/vd_string.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/auth/ssl_security.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/framework/cluster_mail_route.h"
#include "vdapi/framework/cm_silence.h"
#include "vdapi/framework/config_lock.h"
#include "vdapi/framework/path_permissions.h"
#include "vdapi/framework/peer.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/mail/cluster_mailer.h"
#include "vdapi/mail/tail_log.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/resolver.h"
#include "vdapi/queue/machine_queue.h"
#include "vdapi/queue/machine_queue_set.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/net_record_stream.h"
#include "vdapi/proc/euid_switch.h"
#include "vdapi/sync/lock_trace.h"

VdNetProcess* VdNetProcess::theVdNetProcess = nullptr;

VdNetProcess::VdNetProcess(int kind) : kind_(kind) {
  theVdNetProcess = this;
  vd::setClusterMailRoute(vd::routeClusterMail);
}

VdNetProcess::~VdNetProcess() {
  if (startd_unix_queue_) startd_unix_queue_->rel_ref();
  if (startd_tcp_queue_) startd_tcp_queue_->rel_ref();
  delete ssl_.exchange(nullptr);
  // Cleared only while it still points here, so destroying an older object leaves a newer one
  // registered.
  if (theVdNetProcess == this) theVdNetProcess = nullptr;
}

std::shared_ptr<vd::Configuration> VdNetProcess::theConfig() { return vd::currentConfig(); }

int VdNetProcess::setSslSecurity(SslSecurity* security) {
  SslSecurity* none = nullptr;
  // The exchange succeeds only while the pointer is null, so of two threads calling at once
  // exactly one installs its object and the other's is deleted.
  if (ssl_.compare_exchange_strong(none, security)) return 0;
  delete security;
  return -1;
}

namespace {

// STREAM_TIMEOUT for every stream and descriptor made from now on.
void applyTimeouts() {
  int t = atoi(param("STREAM_TIMEOUT").c_str());
  // atoi gives 0 for empty or non-numeric text, so an unset, malformed or negative value ends up
  // as the default.
  if (t < 1) t = FileDesc::kDefaultTimeout;
  FileDesc::setDefaultTimeout(t);
  NetRecordStream::timeout_interval = t;
}

// Gives 0 on success, -1 when the reader returns non-zero and 1 when it throws; the thrown error
// is logged and deleted here. The timeouts change only on success.
int readConfig(bool again) {
  try {
    int rc = again ? reconfig(0) : ::config(nullptr, 0);
    if (rc != 0) return -1;
  } catch (VdError* e) {
    string text;
    e->explain(text);
    // The configuration's texts end their lines; a cause that does not
    // still gets one.
    bool ended = text.length() > 0 && text[text.length() - 1] == '\n';
    dprintfx(D_ALWAYS, "%s%s", text.c_str(), ended ? "" : "\n");
    delete e;
    return 1;
  }
  applyTimeouts();
  return 0;
}

}  // namespace

int VdNetProcess::initialize(int, char**) {
  initCommandTable();
  return 0;
}

int VdNetProcess::config() {
  int rc = readConfig(false);
  if (rc > 0) return rc;
  // A daemon whose own name has no address would fail every hello later,
  // far from the cause: say so now, once, and stop.
  string host = theConfig() ? theConfig()->officialHostname() : vd::officialHostName("");
  if (VdError* e = vd::checkOwnHostName(host.c_str())) {
    // Before init_printer there may be no log yet: then stderr has it.
    if (Printer::defPrinter()) {
      dprintfx(D_ALWAYS | D_NOHEADER, "%s: %s\n", myName(), e->text());
    } else {
      fprintf(stderr, "%s: %s\n", myName(), e->text());
    }
    delete e;
    return 1;
  }
  init_accounting();
  return 0;
}

int VdNetProcess::reconfigure() {
  static const char* const kFn = "int VdNetProcess::reconfigure()";
  // Transactions read the configuration under the read lock: the swap
  // waits until none runs.
  vd::ConfigLockGuard guard(vd::frameworkConfigLock(), vd::LockMode::kWrite, kFn);
  return reconfigureLocked();
}

int VdNetProcess::reconfigureLocked() {
  // Both failure results stop here, before the accounting word or the cached COMM is touched, so a
  // failed reload leaves those as they were.
  if (readConfig(true) != 0) return -1;
  init_accounting();
  // Emptying the cache makes the next commDirectory call fetch COMM from the new configuration.
  comm_ = "";
  configWarnings();
  return 0;
}

void VdNetProcess::configWarnings() {
  string list = param("CENTRAL_MANAGER_LIST");
  int at = 0;
  // Each round skips separators, then takes the text up to the next one. For "a, b" the first name
  // spans 0 to 1 and the second 3 to 4. Trailing separators leave end equal to at, so no empty
  // name is looked up.
  while (at < list.length()) {
    while (at < list.length() && (list[at] == ' ' || list[at] == '\t' || list[at] == ',')) ++at;
    int end = at;
    while (end < list.length() && list[end] != ' ' && list[end] != '\t' && list[end] != ',') ++end;
    if (end > at) {
      string name = list.substr(at, end - at);
      if (!vd::resolveName(name.c_str(), nullptr, nullptr)) {
        dprintfx(D_ALWAYS, "%s: Warning: CENTRAL_MANAGER_LIST names %s, which has no address.\n", myName(),
                 name.c_str());
      }
    }
    at = end;
  }
}

int VdNetProcess::check_path_permissions(const string& path, unsigned int mode, unsigned int owner) {
  const uid_t owners[] = {static_cast<uid_t>(owner)};
  string why;
  if (vd::checkFolderPermissions(path.c_str(), mode, owners, 1, &why)) return 0;
  dprintfx(D_ALWAYS, "%s: %s; refused.\n", myName(), why.c_str());
  return -1;
}

// The word is built from zero and stored at the end, so a keyword dropped from ACCT loses its bit
// on a reload. "A_ON A_RES" gives 0x1 | 0x8 = 0x9. Unknown words, and the empty ones that double
// spaces produce, set nothing.
void VdNetProcess::init_accounting() {
  int word = 0;
  string acct = param("ACCT");
  string rest = acct;
  while (rest.length() > 0) {
    int sp = rest.find(' ');
    string w = sp < 0 ? rest : rest.substr(0, sp);
    rest = sp < 0 ? string("") : rest.substr(sp + 1);
    if (w == "A_ON") word |= kAcctJob;
    if (w == "A_DETAIL") word |= kAcctDetail;
    if (w == "A_RES") word |= kAcctReservation;
  }
  accounting_ = word;
}

// The current central manager comes first; without one, the list's text up to its first space is
// used, so "cm1 cm2" gives "cm1". A lookup that yields no VdMachine is handled like having no
// name: 0 is returned before anything is queued.
int VdNetProcess::queueToCentralManager(const char* service, OutboundTransAction* t) {
  string cm = vd::currentCentralManager();
  if (cm.length() == 0) {
    string list = param("CENTRAL_MANAGER_LIST");
    int sp = list.find(' ');
    cm = sp < 0 ? list : list.substr(0, sp);
  }
  VdMachine* m = cm.length() ? dynamic_cast<VdMachine*>(Machine::get_machine(cm.c_str())) : nullptr;
  if (!m) {
    dprintfx(D_ALWAYS, "%s: no central manager to send %s to.\n", myName(), transaction_name(t->command()));
    return 0;
  }
  // The central manager's queues report their attempts to the silence
  // watch (cm_silence.h).
  MachineQueue::setAttemptHook(vd::watchCentralManagerAttempt);
  return m->queueTransaction(service, configuredPort("NEGOTIATOR_STREAM_PORT", 9614), t, SOCK_TYPE_STREAM, 0);
}

int VdNetProcess::queueNegotiator(OutboundTransAction* t) { return queueToCentralManager(kNegotiatorService, t); }
int VdNetProcess::queueCollector(OutboundTransAction* t) { return queueToCentralManager(kCollectorService, t); }

// The outcome word tells the paths apart. If the Unix queue gives up and TCP then succeeds, it
// stays 2; if TCP fails too, the TCP outcome replaces it. Later calls find the Unix queue
// disabled, go straight to TCP and end with 0 on success.
int VdNetProcess::queueLocalStartd(OutboundTransAction* t) {
  static const char* const kFn = "virtual int VdNetProcess::queueLocalStartd(OutboundTransAction*)";
  transmit_outcome_ = 0;
  // Held across the Unix queue's give-up, which releases the queue's own
  // reference, so that the transaction can be sent once more.
  t->get_ref(kFn);
  bool sent = false;
  if (!local_startd_disabled_) {
    // Both queues are made on first use and kept for later calls until the destructor releases
    // them.
    if (!startd_unix_queue_) {
      string path = commDirectory() + "/.vandl_startd_sun";
      startd_unix_queue_ = new MachineQueue(path.c_str(), SOCK_TYPE_STREAM);
      // Synchronous mode is what lets the code read outcome() right after enQueue: the transaction
      // has ended by then.
      startd_unix_queue_->setSynchronous(1000);
    }
    startd_unix_queue_->enQueue(t, nullptr);
    if (startd_unix_queue_->outcome() == 2) {
      transmit_outcome_ = 2;
      disableLocalStartdQueue();
    } else {
      sent = true;
    }
  }
  if (!sent) {
    if (!startd_tcp_queue_) {
      string host = theConfig() ? theConfig()->officialHostname() : vd::officialHostName("");
      startd_tcp_queue_ = new MachineQueue(kStartdService, host.c_str(),
                                           configuredPort("STARTD_STREAM_PORT", 9611), SOCK_TYPE_STREAM);
      startd_tcp_queue_->setSynchronous(4000);
    }
    startd_tcp_queue_->enQueue(t, nullptr);
    if (startd_tcp_queue_->outcome() != 0) transmit_outcome_ = startd_tcp_queue_->outcome();
  }
  // This may be the last reference and delete the transaction, so a caller that wants to look at
  // it afterwards must hold its own.
  t->rel_ref(kFn);
  return 1;
}

void VdNetProcess::cmChange(const string& name) { vd::setCentralManagerName(name.c_str()); }

// The returned reference is to the cached member, which a reload empties; copy the string to keep
// it longer.
const string& VdNetProcess::commDirectory() {
  if (comm_.length() == 0) comm_ = param("COMM");
  return comm_;
}

VdConfig* VdNetProcess::allocateConfig() { return new VdConfig(string(""), 0, 0); }

// A null folder gives -1 without calling chdir. The working directory belongs to the whole
// process, so relative paths opened later by any thread start from the new folder as well.
int VdNetProcess::setCoreDir(const char* dir) { return dir ? chdir(dir) : -1; }

int VdNetProcess::setEuid(uid_t uid) { return vd::setThreadEuid(uid); }
int VdNetProcess::unsetEuid() { return vd::unsetThreadEuid(); }
int VdNetProcess::tailLogIntoMail(Mailer* mailer) { return vd::tailLogIntoMail(mailer); }

void VdNetProcess::do_sec_setup() { vd::installPeerAuthentication(); }
