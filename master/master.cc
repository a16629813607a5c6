/*
 * Takes the master from its command line to running listeners and daemons. main insists on the
 * real root user, initialize reads the options, and startThreads opens the two listeners, waits
 * until both have reported through handleOpenReturn, and calls moveDaemons. The outcome goes to a
 * waiting parent through startupPipe: the first report closes the pipe and later ones do nothing.
 * The helpers at the end turn configuration text into words, switches and numbers.
 */
#include "master/master.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/command_driver.h"
#include "master/fs_monitor.h"
#include "master/master_commands.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/halvix_error_log.h"
#include "vdapi/log/log_config.h"
#include "vdapi/log/printer.h"
#include "vdapi/log/printer_obj.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/log/version_line.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/sync/thread.h"

namespace {
constexpr unsigned long long kCatalogued = D_ALWAYS | D_NOHEADER | D_NLS;
}

Master* Master::theMaster = nullptr;
int Master::background = 1;
int Master::quietmode = 0;
int Master::startupPipe = -1;

// The timer has to be idle before this destructor ends: after it, a virtual call would no longer
// reach IntervalAction of this class.
RestartTimer::~RestartTimer() {
  update_interval(0);
  wait_till_inactive();
}

void RestartTimer::IntervalAction() {
  dprintfx(D_FULLDEBUG, "Entering RestartTimer::IntervalAction \n");
  // ~Master clears theMaster in its body, before its member restartTimer is destroyed, so the
  // timer can still run when there is no master to call.
  if (Master::theMaster) Master::theMaster->decrementRestartCounts();
}

Master::Master() : VdNetProcess(1) { theMaster = this; }

Master::~Master() {
  {
    vd::NamedLockGuard g(daemonListLock, vd::LockMode::kWrite, "Master::~Master()", "daemon_list_lock");
    for (DaemonProcess*& d : daemonList) {
      if (d) d->rel_ref(nullptr);
      d = nullptr;
    }
  }
  delete listeningCount;
  delete stream_info_;
  delete dgram_info_;
  if (theMaster == this) theMaster = nullptr;
}

void Master::reportStarted() {
  if (startupPipe < 0) return;
  char byte = 1;
  ssize_t n;
  // A write broken off by a signal is repeated. After another error the pipe is closed without the
  // byte, which the parent takes as a failed start.
  do {
    n = ::write(startupPipe, &byte, 1);
  } while (n < 0 && errno == EINTR);
  ::close(startupPipe);
  // From here on both report functions return at once, so a descriptor number reused by another
  // open is neither written nor closed.
  startupPipe = -1;
}

void Master::reportNotStarted() {
  if (startupPipe < 0) return;
  ::close(startupPipe);
  startupPipe = -1;
}

int Master::main(int argc, char** argv) {
  // Security: the master starts every daemon as root and switches users;
  // only a real root may run it (a set-user-id copy would let anyone start
  // a cluster's daemons).
  if (getuid() != 0) {
    dprintfx(D_ALWAYS | D_NOHEADER, "The %s binary must be owned by root and have its set-user-id bit set.\n",
             masterName);
    HalvixErrorLog(0x7E329831, "master/Master", __LINE__, "1.1", "%s owner must be root, and set-user-id bit set. Exiting.",
                   argc > 0 ? argv[0] : masterName);
    reportNotStarted();
    ::exit(1);
  }
  return NetProcess::main(argc, argv);
}

int Master::initialize(int argc, char** argv) {
  if (Printer::defPrinter()) Printer::defPrinter()->catalog("vandl.cat", "Vandrel", 0);
  program_path_ = argc > 0 ? argv[0] : masterName;
  const char* slash = strrchr(program_path_.c_str(), '/');
  base_name_ = slash ? string(slash + 1) : program_path_;
  if (argc > 6) usage();
  drainedOption = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') usage();
    // The letter after the dash decides and the rest of the word is ignored: -foo counts as -f,
    // -fq does not set quietmode, and a lone dash ends in usage.
    switch (a[1]) {
      case 'C':
        // A -C without its directory is a usage error, not an empty one.
        if (i + 1 >= argc) usage();
        core_dir_ = argv[++i];
        break;
      case 'V':
        versionOption++;
        break;
      case 'd':
        drainedOption = 1;
        break;
      case 'n':
        noDaemonsOption++;
        break;
      case 'q':
        quietmode = 1;
        break;
      case 'r':
        restartedOption++;
        break;
      case 't':
        terminalOption++;
        break;
      case 'v': {
        Printer* out = new VdPrinter(new PrinterToStdout(), 0);
        out->catalog("vandl.cat", "Vandrel", 0);
        vd::printVersionLine(base_name_.c_str(), out);
        reportNotStarted();
        ::exit(0);
      }
      case 'f':
        foreground_++;
        break;
      default:
        usage();
    }
  }
  // Runs after the options are read, so a usage error or -v ends the process before this step.
  VdNetProcess::initialize(argc, argv);
  registerMasterCommands(table_);
  return 0;
}

// Must not return: initialize calls it in the middle of its loop and would go on with the bad
// argument.
void Master::usage() {
  dprintfx(D_ALWAYS | D_NLS, 21, 4, "Usage: %s [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n", base_name_.c_str());
  reportNotStarted();
  ::exit(1);
}

void Master::init_printer(int) {
  write_to_stderr();
  if (terminalOption) return;
  try {
    dprintf_config("MASTER", -1);
  } catch (VdError* e) {
    string text;
    e->explain(text);
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    delete e;
  }
  // True on the first pass, when configured_ is still false, and later while global_config_count
  // is 1. Descriptor 2 then goes to /dev/null; dup2 does not copy the close-on-exec flag, so
  // programs started by exec still inherit it.
  if (VdConfig::global_config_count == 1 || !configured_) {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      ::dup2(fd, 2);
      ::close(fd);
    }
  }
  configured_ = true;
}

void Master::startThreads() {
  static const char* const kFn = "virtual void Master::startThreads()";
  // Must exist before the listeners start, because handleOpenReturn counts it down; two reports
  // are due, one for each listener.
  listeningCount = new Semaphore(0, 2);
  dprintfx(D_LOCKING,
           "LOCK: (%s) Initialized lock listening_count as held for read by %d readers.  Current state is %s, %d "
           "shared locks\n",
           kFn, 2, listeningCount->state(), 2);
  stream_info_ = new InetListenInfo(netprocessStreamPort());
  dgram_info_ = new InetListenInfo(netprocessDgramPort());
  startStreamConnectionThread(*stream_info_);
  startDgramConnectionThread(*dgram_info_);
  // Both listeners have reported once the count is down.
  listeningCount->p();
  listeningCount->v();
  if (cmState == kCmActive) scheddHostTimer.update_interval(5000);
  moveDaemons();
  Thread::synchronize();
  if (cmState == kCmActive) scheddHostTimer.wakeup();
  // The waiting parent hears of the start only when no shutdown began on
  // the way: a refusal does not stop the start-up by itself.
  bool started;
  {
    vd::NamedLockGuard g(shuttingDownLock, vd::LockMode::kRead, kFn, "shutting_down_lock");
    // The flag is copied so that the lock is free again before the pipe is written.
    started = shutdownFlag == 0;
  }
  if (started) {
    reportStarted();
  } else {
    reportNotStarted();
  }
}

void Master::handleOpenReturn(int rc) {
  if (listeningCount) {
    dprintfx(D_LOCKING, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n",
             "virtual void Master::handleOpenReturn(int)", "listening_count", listeningCount->state(), 1);
    // Released for a failed open too; otherwise startThreads would wait for ever on the missing
    // report.
    listeningCount->v();
  }
  if (rc != 0) sigShutdown(1);
}

const char* Master::netprocessService() { return MasterService; }

int Master::netprocessStreamPort() { return intParam("MASTER_STREAM_PORT", 9616); }

int Master::netprocessDgramPort() { return intParam("MASTER_DGRAM_PORT", 9617); }

const char* Master::myName() { return masterName; }

const char* Master::myDCEName() { return masterName_DCE; }

void Master::form_logfilename(string& name) { name = param("MASTER_LOG"); }

// Commas and tabs separate words as blanks do, and runs of them give no empty words: "a, b "
// yields "a" and "b", the final blank leaving p equal to start, so nothing is added.
std::vector<string> splitWords(const string& text) {
  std::vector<string> out;
  const char* p = text.c_str();
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\t' && *p != ',') ++p;
    if (p > start) out.push_back(string(start, static_cast<int>(p - start)));
  }
  return out;
}

int boolParam(const char* key, int dflt) {
  string v = param(key);
  const char* s = v.c_str();
  if (strcasecmp(s, "true") == 0 || strcasecmp(s, "yes") == 0 || strcmp(s, "1") == 0) return 1;
  if (strcasecmp(s, "false") == 0 || strcasecmp(s, "no") == 0 || strcmp(s, "0") == 0) return 0;
  return dflt;
}

int intParam(const char* key, int dflt) {
  string v = param(key);
  if (v.length() == 0) return dflt;
  char* end = nullptr;
  long n = strtol(v.c_str(), &end, 10);
  // No digit was read, as in "x96". Text after the digits is ignored: "96x" gives 96.
  if (end == v.c_str()) return dflt;
  return static_cast<int>(n);
}
