/*
 * Runs the machine daemon from its configuration to its end. config checks the directories, opens
 * the step store and reads the settings; startThreads then opens the listeners and starts the
 * timer last. From there tick drives the work: it samples the machine, lets the run policy act,
 * reports changes and checks limits. Signals and the master's orders arrive on other paths, so the
 * settings and readings are shared under mu_, the timer pointer under timer_mu_ and the rotated
 * log names under rotated_mu_.
 */
#include "startd/startd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "startd/directories.h"
#include "startd/element_bytes.h"
#include "startd/inbound.h"
#include "startd/outbound.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/config/cm_record.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/config/resource_enforcement.h"
#include "vdapi/log/daemon_log_printer.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/road_mark.h"
#include "vdapi/log/log_config.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/resolver.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/proc/starter_paths.h"
#include "vdapi/queue/machine_queue_set.h"
#include "vdapi/queue/outbound_connection.h"
#include "vdapi/sync/interval_timer.h"

namespace startd {

// The tick of a second (divided by TIMER_SCALE like every library
// interval): polls, reports, accounting and saved logs count in ticks.
class StartdTimer : public IntervalTimer {
 public:
  explicit StartdTimer(Startd& d) : d_(d) {}
  // Stops the interval and then waits for an action under way, since that action uses d_.
  ~StartdTimer() override {
    update_interval(0);
    wait_till_inactive();
  }
  void IntervalAction() override { d_.tick(); }

 private:
  Startd& d_;
};

// Set by the constructor and cleared by the destructor; the static rotation hook finds the daemon
// through it.
Startd* Startd::theStartd = nullptr;

namespace {

constexpr int kUpdateWord = 0x430000AA;

// atoi gives 0 for an empty or non-numeric text, so those take dflt just as "0" and "-3" do. The
// result is at least 1 as long as dflt is, which tick needs because it divides by these values.
int positiveKey(const char* key, int dflt) {
  int v = atoi(param(key).c_str());
  return v >= 1 ? v : dflt;
}

// Copies `from` to `to` (created 0640, an existing file not followed);
// false when it fails.
bool copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  // With O_EXCL an existing target makes the copy fail, so an earlier saved log is not
  // overwritten.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
  bool ok = out >= 0;
  char buf[65536];
  while (ok) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // An interrupted read is tried again; any other error ends the loop with false.
      ok = errno == EINTR;
      continue;
    }
    // A short write, as on a full disk, counts as a failure.
    ok = write(out, buf, static_cast<size_t>(n)) == n;
  }
  // Some file systems report a write error only at close, so its result counts too.
  if (out >= 0 && ::close(out) != 0) ok = false;
  ::close(in);
  return ok;
}

}  // namespace

Startd::Startd(const StartdOptions& options) : options_(options) {
  theStartd = this;
  start_time_ = static_cast<int>(time(nullptr));
}

// The order matters: the timer goes first because its ticks use steps_ and control_, then the
// hook, so that no rotation is noted in a dying object, and the store is closed after both.
Startd::~Startd() {
  timer_.reset();
  vd::DaemonLogPrinter::setRotationHook(nullptr);
  steps_.close();
  if (theStartd == this) theStartd = nullptr;
}

const char* Startd::myName() { return startdName; }

void Startd::initCommandTable() {
  setInboundManager(&steps_);
  fillCommandTable(table_);
}

// Fills `out` and returns "" or the reason for the failure. The first failing check ends it, so
// `out` may then be only partly filled and must not be used.
std::string Startd::readSettings(ManagerSettings& out) {
  out.dirs.comm = param("COMM").c_str();
  out.dirs.execute = param("EXECUTE").c_str();
  out.dirs.spool = param("SPOOL").c_str();
  // A COMM given on the command line must equal the configured one; without it the configuration's
  // stands.
  if (!options_.comm.empty() && options_.comm != out.dirs.comm)
    return "the command line names COMM " + options_.comm + ", the configuration " + out.dirs.comm;
  std::string e = checkCommDirectory(out.dirs.comm, SorvaneUid);
  if (e.empty()) e = checkExecuteDirectory(out.dirs.execute);
  if (e.empty()) e = prepareSpool(out.dirs.spool, SorvaneUid, SorvaneGid);
  if (!e.empty()) return e;
  out.starter = param("STARTER").c_str();
  out.coreDir = options_.coreDir;
  out.hostname = OfficialHostname.c_str();
  out.scheddStatusPort = configuredPort("SCHEDD_STATUS_PORT", 9606);
  out.scheddStreamPort = configuredPort("SCHEDD_STREAM_PORT", 9605);
  // -d is the machine control's drain, which the master's resume ends.
  out.drained = false;
  out.prestarted = atoi(param("PRESTARTED_STARTERS").c_str());
  out.cgroups.configure(param("STARTD_CGROUP_ROOT").c_str(), vd::enforceResourceUsage());
  std::string why;
  if (!MachineOffer::fromConfig(out.offer, &why)) return why;
  return "";
}

// Runs at start and again on SIGHUP, while ticks may be reading the same fields, hence the lock
// over the whole method. The limit interval is derived from the two values read before it: with
// the defaults 5 and 24 it is 120 ticks.
void Startd::readUpdateSettings() {
  std::lock_guard<Mutex> g(mu_);
  execute_ = param("EXECUTE").c_str();
  poll_seconds_ = positiveKey("POLLING_FREQUENCY", 5);
  update_polls_ = positiveKey("POLLS_PER_UPDATE", 24);
  acct_seconds_ = positiveKey("JOB_ACCT_Q_POLICY", 300);
  // Unset or below 1: one report interval (the master only warns).
  limit_seconds_ = positiveKey("JOB_LIMIT_POLICY", poll_seconds_ * update_polls_);
  config_time_ = static_cast<int>(time(nullptr));
  savelogs_dir_ = param("SAVELOGS").c_str();
  string address;
  SimpleVector<string> addresses(0, 2);
  // When the name does not resolve, subnet_ keeps its earlier value.
  if (vd::resolveName(OfficialHostname.c_str(), nullptr, &addresses) && addresses.size() > 0)
    subnet_ = subnetOf(addresses[0].c_str());
  std::vector<std::string> missing;
  auto cfg = theConfig();
  adapter_stanzas_ = readAdapterStanzas(cfg ? cfg->localMachine() : nullptr, &missing);
  for (const std::string& name : missing)
    dprintfx(D_ALWAYS, "%s: the adapter stanza %s that the machine stanza names does not exist; it is left out.\n",
             myName(), name.c_str());
  // Read here as well as at each poll, so that a record built before the next poll already matches
  // the new stanzas.
  adapter_readings_ = readAdapters(adapter_stanzas_, sys_root_);
  cpu_layout_ = readCpuLayout(sys_root_);
}

// Returns 0 when the daemon can run. Each stage needs the one before it: the base configuration,
// then logging, then the directories and the step store, then the machine control and the update
// settings.
int Startd::config() {
  int rc = VdNetProcess::config();
  // A negative code becomes 1, so the caller sees a positive number for a failure.
  if (rc != 0) return rc < 0 ? 1 : rc;
  try {
    // Throws its error by pointer, so the handler below has to delete it.
    dprintf_config("STARTD", -1);
  } catch (VdError* e) {
    dprintfx(D_ALWAYS, "%s: %s\n", myName(), e->text());
    delete e;
    return 1;
  }
  ManagerSettings settings;
  std::string why = readSettings(settings);
  if (why.empty()) why = steps_.open(settings);
  if (!why.empty()) {
    dprintfx(D_ALWAYS, "%s: %s; the machine daemon cannot run.\n", myName(), why.c_str());
    return 1;
  }
  control_.load(options_.drained);
  steps_.setAdmissionCheck([this](JobStep& step) { return control_.admission(step); });
  readUpdateSettings();
  // Set here and not in readUpdateSettings, so that a SIGHUP does not undo the master's switch.
  savelogs_on_ = !savelogs_dir_.empty();
  stream_port_ = configuredPort("STARTD_STREAM_PORT", 9611);
  unix_path_ = settings.dirs.comm + "/.vandl_startd_sun";
  dgram_path_ = settings.dirs.comm + "/" + StartdUnixDgramFileName;
  // The central manager in charge: the master's record, else the first
  // of the list.
  string cm = vd::activeCentralManager();
  // Without a known central manager none is set here; the master's order 67 can still name one
  // later.
  if (cm.length() > 0) cmChange(cm);
  return 0;
}

// A listener that cannot be opened ends the daemon with code 1, and the later steps are not
// reached. The timer comes last, so no tick runs before the sockets are there.
void Startd::startThreads() {
  tcp_ = std::make_unique<InetListenInfo>(stream_port_);
  int rc = startStreamConnectionThread(*tcp_);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "%s: cannot listen on port %d (%d); the machine daemon ends.\n", myName(), stream_port_, rc);
    shutdown(1);
    return;
  }
  // The starters' and the keyboard daemon's sockets: an idle starter runs
  // as the Vandrel account and the keyboard daemon gives up root, so both
  // sockets are that account's alone (root passes anyway).
  unix_ = std::make_unique<UnixListenInfo>(unix_path_.c_str(), 0600, SorvaneUid, SorvaneGid);
  rc = enableUnixConnection(*unix_);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "%s: cannot listen at %s (%d); the machine daemon ends.\n", myName(), unix_path_.c_str(), rc);
    shutdown(1);
    return;
  }
  dgram_ = std::make_unique<UnixListenInfo>(dgram_path_.c_str(), 0600, SorvaneUid, SorvaneGid);
  rc = enableUnixDgramConnection(*dgram_);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "%s: cannot listen at %s (%d); the machine daemon ends.\n", myName(), dgram_path_.c_str(), rc);
    shutdown(1);
    return;
  }
  vd::DaemonLogPrinter::setRotationHook(&Startd::onLogRotated);
  {
    // A signal may have stopped the daemon while it started: then no poll
    // and no update may follow its 171.
    std::lock_guard<Mutex> g(timer_mu_);
    // stop sets stopping_ before it takes timer_mu_. So either the flag is seen here and no timer
    // is made, or stop finds the timer and halts it.
    if (stopping_) return;
    timer_ = std::make_unique<StartdTimer>(*this);
    timer_->update_interval(1000);
    timer_->wakeup();
  }
  dprintfx(D_ALWAYS, "%s: serving on port %d and at %s.\n", myName(), stream_port_, unix_path_.c_str());
}

// The exchange lets only the first signal through; a second one returns at once. The timer is
// halted before 171 is sent, so that no new tick reports the machine as running afterwards.
void Startd::stop(const char* signal) {
  if (stopping_.exchange(true)) return;
  dprintfx(D_ALWAYS, "%s: %s; the machine daemon ends, its starters go on.\n", myName(), signal);
  {
    std::lock_guard<Mutex> g(timer_mu_);
    if (timer_) timer_->update_interval(0);
  }
  steps_.setStopping();
  // The sockets go with a daemon that ends on purpose, so that a starter
  // whose step ends meanwhile knows not to wait for it (a daemon that dies
  // leaves them, and is started again within the starters' retry window).
  unlink(unix_path_.c_str());
  unlink(dgram_path_.c_str());
  // 171 directly, bounded: a queued one would not outlive the process.
  string cm = vd::currentCentralManager();
  if (cm.length() > 0) {
    string why;
    auto c = vd::OutboundConnection::open(cm.c_str(), configuredPort("NEGOTIATOR_STREAM_PORT", 9614), 2, &why);
    bool sent = false;
    if (c) {
      c->setTimeout(2);
      string name = OfficialHostname;
      sent = c->beginTransaction(vd::kCmdStartdShutdown, 0x430000AB) && c->stream().route(name) &&
             c->stream().endofrecord(1);
    }
    if (!sent) dprintfx(D_ALWAYS, "%s: StartdShutdown did not reach %s: %s\n", myName(), cm.c_str(), why.c_str());
  }
  shutdown(0);
}

void Startd::handleSigterm() { stop("SIGTERM"); }
void Startd::handleSigint() { stop("SIGINT"); }
void Startd::handleSigquit() { stop("SIGQUIT"); }

// A failed reconfiguration returns before the offer, the policy and the update settings are
// touched. An unusable offer alone keeps the old offer while the rest is renewed.
void Startd::handleSighup() {
  if (reconfigure() != 0) return;
  MachineOffer offer;
  std::string why;
  if (MachineOffer::fromConfig(offer, &why)) {
    steps_.updateOffer(offer);
  } else {
    dprintfx(D_ALWAYS, "%s: %s; the machine's offer stays.\n", myName(), why.c_str());
  }
  control_.configure();
  readUpdateSettings();
  requestUpdate();
}

void Startd::cmRecovery(string name, int seconds) {
  dprintfx(D_ALWAYS, "%s: the central manager %s has not answered for %d seconds; the master is told.\n", myName(),
           name.c_str(), seconds);
  auto* own = dynamic_cast<VdMachine*>(Machine::get_machine(OfficialHostname.c_str()));
  auto* t = new MasterNotice(name.c_str());
  // This method's own reference keeps the notice alive until rel_ref below, whether or not it was
  // queued.
  t->get_ref(nullptr);
  if (!own || !own->queueStreamMaster(t))
    dprintfx(D_ALWAYS, "%s: CMtimeout could not be queued to the master.\n", myName());
  t->rel_ref(nullptr);
}

// The new manager is set before the record is sent, so the update goes to it at once instead of
// waiting for a tick.
void Startd::newCentralManager(const std::string& name) {
  dprintfx(D_ALWAYS, "%s: the central manager is now %s.\n", myName(), name.c_str());
  cmChange(string(name.c_str()));
  VdMachine* record = currentRecord();
  sendUpdate(record);
}

void Startd::setSavelogs(bool on) {
  std::lock_guard<Mutex> g(mu_);
  savelogs_on_ = on;
  dprintfx(D_ALWAYS, "Saving of logs is switched %s by the master.\n", on ? "on" : "off");
}

void Startd::onLogRotated(const char* path) {
  // Called by whatever thread's line filled the log, with the printer's
  // lock held and perhaps the daemon's too (a line logged under mu_): only
  // noted here, under a lock of its own that nothing else is taken under.
  if (Startd* d = theStartd) {
    std::lock_guard<std::mutex> g(d->rotated_mu_);
    d->rotated_.push_back(path);
  }
}

// Takes the noted names and copies the files with no lock held, so that a slow copy blocks neither
// logging nor the daemon's state.
void Startd::saveRotatedLogs() {
  std::vector<std::string> logs;
  std::string dir;
  {
    std::lock_guard<std::mutex> g(rotated_mu_);
    // Emptied before the switch is looked at: logs rotated while saving is off are dropped and do
    // not pile up.
    logs.swap(rotated_);
  }
  {
    std::lock_guard<Mutex> g(mu_);
    if (!savelogs_on_ || savelogs_dir_.empty()) return;
    dir = savelogs_dir_;
  }
  for (const std::string& log : logs) {
    // The copy is named after the file, the time and the process: /logs/StartLog saved at
    // 1700000000 by process 4242 becomes StartLog.1700000000.4242 in the save directory.
    size_t slash = log.rfind('/');
    std::string base = slash == std::string::npos ? log : log.substr(slash + 1);
    std::string to = dir + "/" + base + "." + std::to_string(time(nullptr)) + "." + std::to_string(getpid());
    if (copyFile(log, to)) continue;
    dprintfx(D_ALWAYS, "%s: %s could not be saved as %s: %s; saving logs is switched off.\n", myName(), log.c_str(),
             to.c_str(), strerror(errno));
    {
      std::lock_guard<Mutex> g(mu_);
      savelogs_on_ = false;
    }
    // The master is told with 121 after mu_ is released. The return below leaves out the remaining
    // logs of this round, since saving is now off.
    auto* own = dynamic_cast<VdMachine*>(Machine::get_machine(OfficialHostname.c_str()));
    auto* t = new MasterNotice();
    t->get_ref(nullptr);
    if (own) own->queueStreamMaster(t);
    t->rel_ref(nullptr);
    return;
  }
}

// The caller must hold mu_. Besides gathering the inputs it updates state_ and entered_, so a call
// is not a mere read.
UpdateInputs Startd::inputsLocked() {
  UpdateInputs in;
  in.name = OfficialHostname.c_str();
  in.readings = readings_;
  in.keyboardIdle = control_.keyboardIdle();
  in.live = steps_.liveSteps();
  in.offer = steps_.offer();
  for (int e = 0; e < VdRunpolicy::kExpressionCount; ++e) in.expressions[e] = control_.policyText(e);
  in.machineMode = param("MACHINE_MODE").c_str();
  in.prestarted = atoi(param("PRESTARTED_STARTERS").c_str());
  for (const auto& [lower, n] : in.offer.classSlots) {
    if (control_.classDrained(lower)) in.drainedClasses.insert(lower);
  }
  // An offer open to every class has no single name to look up, so the drain of all of them is
  // asked for under "allclasses".
  if (in.offer.everyClass && control_.classDrained("allclasses")) in.drainedClasses.insert("allclasses");
  // Counted only while usage is enforced; otherwise enforcedSteps keeps its initial value.
  if (vd::enforceResourceUsage()) {
    for (const LiveStep& l : in.live) in.enforcedSteps += l.inCgroup ? 1 : 0;
  }
  in.configTime = config_time_;
  in.startTime = start_time_;
  in.customMetric = atoi(param("CUSTOM_METRIC").c_str());
  in.subnet = subnet_;
  if (auto* own = dynamic_cast<VdMachine*>(Machine::find_machine(OfficialHostname.c_str()))) {
    in.speed = own->machineSpeed();
    for (int i = 0; i < own->features().size(); ++i) in.features.push_back(own->features()[i].c_str());
    for (int i = 0; i < own->pools().size(); ++i) in.pools.push_back(own->pools()[i]);
  }
  if (auto cfg = theConfig()) {
    if (VdConfig* stanza = cfg->localMachine()) in.masterNodeExclusive = stanza->boolValue("master_node_exclusive", false);
  }
  // The state text, and when the machine entered it.
  MachineStateInputs si =
      control_.stateInputs(static_cast<int>(in.live.size()), static_cast<int>(in.live.size()) >= in.offer.maxStarters);
  // The inputs above count live steps against the offer: with maxStarters 4 and 4 live steps, 4 >=
  // 4 marks the starters as full. entered_ moves only when the text changes, so going from 1
  // running step to 3 keeps the time at which "Running" began.
  std::string state = machineStateText(si);
  if (state != state_) {
    state_ = state;
    entered_ = static_cast<int>(time(nullptr));
  }
  in.state = state_;
  in.enteredState = entered_;
  in.adapterStanzas = adapter_stanzas_;
  in.adapterReadings = adapter_readings_;
  in.cpus = cpu_layout_;
  return in;
}

// Builds the record under mu_ and returns it with the lock released; the caller owns it and passes
// it to sendUpdate or frees it.
VdMachine* Startd::currentRecord() {
  std::lock_guard<Mutex> g(mu_);
  return buildMachineRecord(inputsLocked());
}

// Takes ownership of the record and frees it as soon as it is encoded; the notice carries only the
// bytes. An empty encoding is the failure case.
void Startd::sendUpdate(VdMachine* record) {
  std::vector<char> bytes = encodeElement(record, kUpdateWord);
  vd::freeElement(record);
  if (bytes.empty()) {
    dprintfx(D_ALWAYS, "%s: the machine record could not be encoded.\n", myName());
    return;
  }
  vd::roadMark("startd-machine-report", "");
  auto* t = new CollectorNotice(std::move(bytes));
  t->get_ref(nullptr);
  if (!queueCollector(t)) dprintfx(D_STARTD, "StartdUpdate: no central manager to send it to.\n");
  t->rel_ref(nullptr);
}

// Samples and builds under mu_, then sends, sweeps, checks limits, accounts and saves logs after
// releasing it. saveRotatedLogs takes mu_ itself, and the other calls can take time.
void Startd::tick() {
  if (stopping_) return;
  VdMachine* toSend = nullptr;
  bool account = false;
  bool limits = false;
  bool sweep = false;
  {
    std::lock_guard<Mutex> g(mu_);
    // The first tick is 0, so it polls and checks limits at once, while accounting waits for a
    // full interval. With the defaults, polls fall on ticks 0, 5, 10 and accounting on 300, 600.
    long long t = ticks_++;
    bool poll = t % poll_seconds_ == 0;
    account = t > 0 && t % acct_seconds_ == 0;
    limits = t % limit_seconds_ == 0;
    if (poll) {
      // Usage and readings are refreshed before the record is built, because the policy is judged
      // on that record.
      steps_.sampleUsage();
      readings_ = readMachine(execute_);
      adapter_readings_ = readAdapters(adapter_stanzas_, sys_root_);
      UpdateInputs in = inputsLocked();
      // Shared, so that the control may keep the record beyond this tick; the deleter frees it
      // when the last holder lets go.
      std::shared_ptr<VdMachine> record(buildMachineRecord(in), [](VdMachine* m) { vd::freeElement(m); });
      control_.poll(record);
    }
    // Gathered anew after the poll, so that the report shows the state the poll left; on ticks
    // without a poll this is the only gathering.
    UpdateInputs in = inputsLocked();
    // What a change must be reported for within a second: the state,
    // the classes, the steps holding a slot and the adapters' states.
    std::string shown = in.state;
    // For example, a running step a.1, the drained class small, one adapter up and one down give
    // "Running a.1 -small + !". Any difference from the last sent text brings a report.
    for (const LiveStep& l : in.live) shown += " " + l.id;
    for (const std::string& c : in.drainedClasses) shown += " -" + c;
    for (const AdapterReading& a : in.adapterReadings) shown += a.up ? " +" : " !";
    // The initial negative value makes the first tick report. With 5 and 24 a report is due 120
    // ticks after the last one, whatever caused that: one sent for a change at tick 7 puts the
    // next at 127.
    bool due = last_update_tick_ < 0 || t - last_update_tick_ >= static_cast<long long>(poll_seconds_) * update_polls_;
    sweep = due;
    if (due || shown != last_sent_ || update_requested_.exchange(false)) {
      last_sent_ = shown;
      last_update_tick_ = t;
      toSend = buildMachineRecord(in);
    }
  }
  if (toSend) sendUpdate(toSend);
  // With each report: the steps whose end is settled and whose removal
  // order never came.
  if (sweep) steps_.sweepSettled();
  // The wall clock at every tick (its deadline has a second's grain), CPU
  // and checkpoint time every JOB_LIMIT_POLICY ticks.
  steps_.checkLimits(limits);
  if (account) steps_.accountAll();
  saveRotatedLogs();
}

}  // namespace startd
