// The tool's start-up, its threads and its end.
#include "commands/purge_schedd/purge_schedd.h"

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "commands/purge_schedd/status_update.h"
#include "common/simple_vector.h"
#include "vdapi/auth/security_compat.h"
#include "vdapi/base/hosts.h"
#include "vdapi/config/admin_users.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/printer.h"
#include "vdapi/log/version_line.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/sync/thread.h"
#include "vdapi/sync/timer.h"

namespace {

// Calls with this mask pass two numbers ahead of the format, as in (kMessage, 8, 17, ...); calls
// without D_NLS pass the format directly. The mask and the argument list have to change together.
constexpr unsigned long long kMessage = D_ALWAYS | D_NOHEADER | D_NLS;  // 0x83
constexpr unsigned long long kTrace = D_SCHEDD | D_NOHEADER;
// Ten minutes, divided by TIMER_SCALE as every Timer is.
constexpr int kTimeoutMs = 600000;

}  // namespace

// The threads that force a removal receive only a step, or a step and a machine, as arguments, so
// they reach the tool through this pointer.
PurgeSchedd* PurgeSchedd::thePurgeSchedd = nullptr;

// The factory is installed here so that it is in place before initialize() and config() run.
PurgeSchedd::PurgeSchedd() : VdNetProcess(3) {
  thePurgeSchedd = this;
  Machine::_allocFcn = PurgeMachine::allocateMachine;
}

// shutdown() and exit() both end in _exit, so this destructor does not run on those ways out.
PurgeSchedd::~PurgeSchedd() {
  if (thePurgeSchedd == this) thePurgeSchedd = nullptr;
  delete steps_reported_;
}

void PurgeSchedd::setPrinters(Printer* out, Printer* err) {
  stdout_printer_ = out;
  stderr_printer_ = err;
}

const char* PurgeSchedd::netprocessService() { return ScheddService; }
const char* PurgeSchedd::myDCEName() { return scheddName_DCE; }

void PurgeSchedd::usage() {
  dprintfx(kMessage, 8, 17,
           "%1$s: Usage: [-?] [-H] [-v] [-h <hostname>]\n\t        \n\t-H means \"display usage\"\n\t        \t-v means "
           "\"display command version\"\n\t        \t-h means \"purge jobs scheduled by <hostname>\"\n",
           myName());
}

// The command line is settled before the framework starts: the usage, the version line and a
// missing host all end the process inside this method, with no thread of the tool's running yet.
int PurgeSchedd::initialize(int argc, char** argv) {
  if (argc > 0 && argv[0]) {
    const char* slash = strrchr(argv[0], '/');
    // "/usr/bin/vdpurgeschedd" gives "vdpurgeschedd"; a name without a slash is taken whole.
    program_ = slash ? slash + 1 : argv[0];
  }
  // Silences getopt's own message, since the loop answers a bad option with the usage text.
  opterr = 0;
  int c;
  // Only h takes an argument. For an unknown option or a missing argument getopt returns '?', the
  // same value as for -?, so one branch serves them all.
  while ((c = getopt(argc, argv, "h:v?H")) != -1) {
    if (c == 'h') {
      target_ = optarg;  // a later -h replaces an earlier one
      continue;
    }
    Printer::setDefPrinter(stdout_printer_);
    if (c == 'v') {
      vd::printVersionLine(myName(), stdout_printer_);
    } else {
      // -?, -H, an unknown option, -h without its host.
      usage();
    }
    // Ends at the first option other than -h, with status 0 even for an unknown one; options
    // behind it are not read.
    exit(purge::kPurged);
  }
  // Catches an absent -h and also an empty one (-h "").
  if (target_.length() == 0) {
    dprintfx(kMessage, 8, 15, "%1$s: 3861-189 No schedd host was specified.\n", program_.c_str());
    usage();
    exit(purge::kUsage);
  }
  VdNetProcess::initialize(argc, argv);
  // Done before startThreads() opens the port on which the machine daemons' reports arrive.
  purge::addStatusUpdate(table_);
  return 0;
}

int PurgeSchedd::config() {
  // Before the first decode: the central manager's jobs arrive with
  // PurgeSteps.
  Step::_allocFcn = PurgeStep::createPurgeStep;
  int rc = VdNetProcess::config();
  // Only a negative rc is explained here; a positive one returns the same status without this
  // message.
  if (rc < 0) dprintfx(kMessage, 1, 16, "%1$s: 3861-023 Could not obtain configuration data.\n", program_.c_str());
  if (rc != 0) return purge::kUsage;
  init_params();
  SimpleVector<string> admins(0, 4);
  // Without a configuration the list stays empty, and the caller is turned away just below as if
  // VANDL_ADMIN were not set.
  if (std::shared_ptr<vd::Configuration> c = theConfig()) c->cluster()->listValue("VANDL_ADMIN", &admins);
  if (admins.size() == 0) {
    dprintfx(kMessage, 1, 8,
             "%1$s: 3861-007 VANDL_ADMIN not specified in configuration file!\nNo administrator commands are "
             "permitted.\n",
             program_.c_str());
    return purge::kNoAdministrator;
  }
  // By exact text: root too must be named.
  if (!admins.find(getUserID(), nullptr)) {
    dprintfx(kMessage, 1, 18, "%1$s: 3861-025 Only the Vandrel administrator is permitted to issue this command.\n",
             program_.c_str());
    return purge::kNoAdministrator;
  }
  // isTarget() compares this text with machine names, so it is completed here, before the purge
  // thread starts.
  formFullHostname(target_);
  return 0;
}

void PurgeSchedd::do_sec_setup() {
  // Under DCE or the cluster security service the library admits nobody
  // (neither exists here): the caller is refused.
  if (!user_is_vd_administrator(getUserID().c_str())) {
    dprintfx(kMessage, 1, 18, "%1$s: 3861-025 Only the Vandrel administrator is permitted to issue this command.\n",
             dprintf_command());
    // This refusal ends with 1, whereas a caller not named in VANDL_ADMIN has already received 16
    // from config().
    exit(purge::kUsage);
  }
  VdNetProcess::do_sec_setup();
}

void PurgeSchedd::startThreads() {
  // The listener first: the purge orders carry its port.
  int rc = startStreamConnectionThread(listen_info_);
  // rc is a negated errno value, hence strerror(-rc): on Linux, -98 would print "Address already
  // in use".
  if (rc != 0) {
    dprintfx(D_ALWAYS | D_NOHEADER, "%s: the port for the machine daemons' reports cannot be opened: %s\n",
             program_.c_str(), strerror(-rc));
    shutdown(purge::kNotStarted);
  }
  Thread::synchronize();
  // The time-out before the purge: a purge that could not be timed never
  // sends an order.
  rc = Thread::start(Thread::default_attrs, timeoutThread, this, 1, "purgeJobsTimeoutThread");
  // A negative rc equal to kQueued is not a failure, so both conditions are needed; the same test
  // guards the purge thread below.
  if (rc < 0 && rc != Thread::kQueued) {
    dprintfx(D_ALWAYS | D_NOHEADER, "purgeJobs: Cannot start timeout thread, rc = %d\n", rc);
    shutdown(purge::kNotStarted);
  }
  dprintfx(kTrace, "purgeJobs: Thread TI-%d successfully started to time command.\n", rc);
  rc = Thread::start(Thread::default_attrs, purgeJobsThread, this, 1, "purgeJobsThread");
  if (rc < 0 && rc != Thread::kQueued) {
    dprintfx(D_ALWAYS | D_NOHEADER, "purgeJobs: Cannot start thread to purge jobs from schedd(%s), rc = %d\n",
             target_.c_str(), rc);
    // The time-out thread is already running at this point; the _exit at the end of shutdown()
    // takes it down with the process.
    shutdown(purge::kNotStarted);
  }
  dprintfx(kTrace, "purgeJobs: Thread TI-%d successfully started to purge jobs from schedd(%s).\n", rc,
           target_.c_str());
}

void PurgeSchedd::purgeJobsThread(void* self) { static_cast<PurgeSchedd*>(self)->purgeJobs(); }

// Fires once. With a TIMER_SCALE of 100 the wait is 6000 ms. If the orders are not queued by then,
// forceAllSteps() only records the time-out and forces nothing.
void PurgeSchedd::timeoutThread(void* self) {
  Timer timer;
  timer.delay(kTimeoutMs);
  static_cast<PurgeSchedd*>(self)->forceAllSteps();
}

void PurgeSchedd::shutdown(int code) {
  exit_code_ = code;
  dprintfx(kTrace, "%s shutting down now.\n", program_.c_str());
  // Shutting the socket down wakes a thread blocked on it, which a stop request alone might not
  // do. The leading :: is needed because the member function hides the system call's name.
  if (listen_info_.requestStop() && listen_info_.socket()) ::shutdown(listen_info_.socket()->fd(), SHUT_RDWR);
  // Counted before clear(), which would leave nothing to report.
  if (int jobs = trees_.jobCount()) {
    dprintfx(kTrace, "%s: exiting down with %d jobs still on the queue.\n", program_.c_str(), jobs);
  }
  trees_.clear();
  dprintfx(kTrace, "Shutdown completed. Exiting now.\n");
  finish(exit_code_);
}

// Inside the class a plain exit(...) means this method, not the C library's, so the calls in
// initialize() and do_sec_setup() run no atexit handlers.
void PurgeSchedd::exit(int code) { finish(code); }

void PurgeSchedd::finish(int code) {
  // The report must reach a pipe whole; then no static destructor may run
  // under the queue threads.
  fflush(stdout);
  fflush(stderr);
  // _exit does not flush stdio buffers, so the two flushes have to come first.
  _exit(code);
}

void PurgeSchedd::handleSighup() { vd::dieBySignal(SIGHUP); }
void PurgeSchedd::handleSigint() { vd::dieBySignal(SIGINT); }
void PurgeSchedd::handleSigquit() { vd::dieBySignal(SIGQUIT); }
void PurgeSchedd::handleSigterm() { vd::dieBySignal(SIGTERM); }
