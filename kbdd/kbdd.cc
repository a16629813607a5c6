/*
 * Runs the keyboard daemon's life cycle around one interval timer. config builds the checker,
 * reads the settings and creates the datagram queue; startThreads then starts the timer. Each tick
 * calls the checker, which comes back through the static update_startd to queue a report when it
 * saw input. A hangup signal rereads the settings, and the ending signals stop the timer before
 * shutdown.
 */
#include "kbdd/kbdd.h"

#include <cstdio>
#include <cstdlib>

#include "kbdd/kbdd_generic.h"
#include "kbdd/poll_settings.h"
#include "kbdd/x_environment.h"
#include "kbdd/xevent_command.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/log_config.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/machine.h"
#include "vdapi/proc/starter_paths.h"
#include "vdapi/queue/machine_queue.h"
#include "vdapi/sync/thread.h"

// Lets the timer's action and the static update_startd find the daemon without being handed a
// pointer.
Kbdd* Kbdd::theKbdd = nullptr;

// Has to happen in this destructor: once the base destructor runs, the IntervalAction override is
// no longer reachable.
KeyboardTimer::~KeyboardTimer() {
  update_interval(0);
  wait_till_inactive();
}

// Enters and leaves with the thread control held. It is given up around the check so that a slow X
// server does not hold up the other threads.
void KeyboardTimer::IntervalAction() {
  Kbdd* d = Kbdd::theKbdd;
  if (!d || !d->platform()) return;
  d->check_orphan();
  Thread::loseControl();
  d->platform()->checkKeyboard();
  Thread::gainControl();
}

Kbdd::Kbdd(const kbdd::KbddOptions& options) : VdNetProcess(1), options_(options) { theKbdd = this; }

Kbdd::~Kbdd() {
  // The tick uses the queue and the checker: it ends first.
  timer_.update_interval(0);
  timer_.wait_till_inactive();
  if (queue_) {
    // Taken before rel_ref, since dropping the reference may end the queue's life.
    string who = queue_->identity();
    int n = queue_->rel_ref();
    dprintfx(D_LOCKING, "%s: Machine Queue %s reference count decremented to %d\n", "Kbdd::~Kbdd()", who.c_str(), n);
    queue_ = nullptr;
  }
  platform_.reset();
  if (theKbdd == this) theKbdd = nullptr;
}

const char* Kbdd::myName() { return kbddName; }
const char* Kbdd::myDCEName() { return kbddName_DCE; }

void Kbdd::form_logfilename(string& name) { name = param("KBDD_LOG"); }

int Kbdd::get_max_log_size() {
  int size = 65536;
  string v = param("MAX_KBDD_LOG");
  // Empty, malformed, zero and negative values all give 65536.
  return v.length() > 0 && kbdd::parseWholeNumber(v.c_str(), &size) && size > 0 ? size : 65536;
}

int Kbdd::get_trunc_on_open() {
  string v = param("TRUNC_KBDD_LOG_ON_OPEN");
  // Only the first letter counts: "true" and "T" give 1, "yes" gives 0.
  return v.length() > 0 && (v[0] == 't' || v[0] == 'T') ? 1 : 0;
}

int Kbdd::initialize(int argc, char** argv) { return VdNetProcess::initialize(argc, argv); }

int Kbdd::config() {
  int rc = VdNetProcess::config();
  // A negative framework result becomes 1, a positive one is passed on unchanged.
  if (rc != 0) return rc < 0 ? 1 : rc;
  // The master names the communication directory it gave the machine
  // daemon; another one means the two would not meet.
  string comm = param("COMM");
  // An empty -c value skips the comparison.
  if (!options_.comm.empty() && options_.comm != comm.c_str()) {
    fprintf(stderr, "%s: -c names %s, but COMM is %s\n%s\n", kbddName, options_.comm.c_str(), comm.c_str(),
            kbdd::usageLine());
    return 1;
  }
  // The error is thrown as a pointer, so the handler must delete it. It is reported on stderr
  // because the log could not be set up.
  try {
    dprintf_config("KBDD", -1);
  } catch (VdError* e) {
    fprintf(stderr, "%s: %s\n", kbddName, e->text());
    delete e;
    return 1;
  }
  if (!options_.coreDir.empty() && setCoreDir(options_.coreDir.c_str()) != 0)
    dprintfx(D_ALWAYS, "%s: cannot use %s as the core directory.\n", myName(), options_.coreDir.c_str());
  // Must come before init_params, which passes the settings on to the checker only if one exists.
  init_platform();
  init_params();
  string path = commDirectory();
  path += "/";
  path += StartdUnixDgramFileName;
  queue_ = new MachineDgramQueue(path.c_str());
  dprintfx(D_ALWAYS, "**************************************************\n");
  dprintfx(D_ALWAYS, "***          VANDL_KBDD STARTING UP          ***\n");
  dprintfx(D_ALWAYS, "**************************************************\n");
  dprintfx(D_ALWAYS, "\n");
  return 0;
}

void Kbdd::init_platform() { platform_.reset(KbddGeneric::allocKbddLinux()); }

void Kbdd::init_params() {
  VdNetProcess::init_params();
  kbdd::setXAuthority(param("KBDD_XAUTHORITY").c_str());
  if (platform_) platform_->init_x_kbdd();
  init_wakeup_timers();
}

void Kbdd::init_wakeup_timers() {
  int seconds = 5;
  string v = param("polling_frequency");
  if (v.length() > 0 && !kbdd::parsePollingFrequency(v.c_str(), &seconds)) {
    dprintfx(D_ALWAYS, "Invalid \"%s\": %s. Using default.\n", "POLLING_FEQUENCY", v.c_str());
    // Set again so that the default holds whatever the failed parse left in seconds.
    seconds = 5;
  }
  poll_seconds_ = seconds;
  poll_ms_ = seconds * 1000;
  dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLING_FREQENCY", seconds);
  // Before startThreads the timer only takes the period; it starts there.
  if (timer_.interval() != 0) timer_.update_interval(poll_ms_);
}

void Kbdd::startThreads() {
  timer_.update_interval(poll_ms_);
  timer_.wakeup();
}

void Kbdd::update_startd() {
  Kbdd* d = theKbdd;
  if (!d || !d->queue_) return;
  XEventCommand* t = new XEventCommand();
  // A result of 0 means the queue did not take the report, so it is still ours to delete.
  if (d->queue_->enQueue(t, Machine::get_machine(OfficialHostname.c_str())) == 0) delete t;
}

// The timer is stopped first so that no new tick is scheduled while the daemon shuts down.
void Kbdd::stop(const char* line) {
  dprintfx(D_ALWAYS, "%s", line);
  timer_.update_interval(0);
  shutdown(0);
}

void Kbdd::handleSigint() { stop("Received SIGINT. Exiting Keybdd.\n"); }
void Kbdd::handleSigquit() { stop("Received SIGQUIT. Exiting Keybdd.\n"); }
void Kbdd::handleSigterm() { stop("Received SIGTERM. Exiting Keybdd.\n"); }

void Kbdd::handleSighup() {
  dprintfx(D_ALWAYS, "SIGHUP received: rereading config files.\n");
  // On failure init_params is skipped, so the checker's settings and the polling period stay as
  // they were.
  if (reconfigure() != 0) {
    dprintfx(D_ALWAYS, "%s: the configuration could not be read again; the one in use stays.\n", myName());
    return;
  }
  init_params();
}
