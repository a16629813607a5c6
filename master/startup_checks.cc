// The checks of a first start: version listing, daemons already running,
// the start-up lines, standard input and output on /dev/null and
// START_DAEMONS.
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "master/master.h"
#include "master/master_util.h"
#include "master/port_holder.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/halvix_error_log.h"
#include "vdapi/log/printer.h"
#include "vdapi/log/printer_obj.h"
#include "vdapi/log/version_line.h"
#include "vdapi/net/resolver.h"
#include "vdapi/proc/process.h"

namespace {

constexpr unsigned long long kCatalogued = D_ALWAYS | D_NOHEADER | D_NLS;

// Runs `path` with `arg` (no shell) and waits; its output is ours.
void runListed(const string& path, const char* arg) {
  if (path.length() == 0) return;
  // The child writes to the same descriptor directly, so text still in our stdio buffer would
  // otherwise appear after its output.
  fflush(stdout);
  Process p;
  if (p.spawnl(nullptr, -1, nullptr, path.c_str(), path.c_str(), arg, static_cast<char*>(nullptr)) >= 0) p.wait(-1);
}

}  // namespace

// Runs the checks in order while the terminal is still attached, switching the default printer
// between standard output for information and standard error for complaints. A reconfiguration, a
// re-executed master and the no-daemons option skip them all with 0.
int Master::write_to_stderr() {
  if (restartedOption && background) reportStarted();
  if (reconfigCount != 0 || restartedOption != 0 || noDaemonsOption != 0) return 0;
  std::vector<string> cms = splitWords(param("CENTRAL_MANAGER_LIST"));
  string primary = cms.empty() ? string("") : cms[0];
  if (primary.length() == 0) {
    dprintfx(D_ALWAYS, "Cannot get name of Primary Central Manager. Cannot continue.\n");
    sigShutdown(1);
  }
  stderr_printer_ = new VdPrinter(new PrinterToStderr(), 0);
  stderr_printer_->catalog("vandl.cat", "Vandrel", 0);
  stdout_printer_ = new VdPrinter(new PrinterToStdout(), 0);
  stdout_printer_->catalog("vandl.cat", "Vandrel", 0);
  Printer::setDefPrinter(stdout_printer_);
  // Does not come back: the listing ends the process itself, before any port is probed.
  if (versionOption) versionListing();
  Printer::setDefPrinter(stderr_printer_);
  std::vector<int> runnable;
  int rc = validateRunnableDaemons(runnable);
  if (rc < 0) {
    dprintfx(D_ALWAYS, "Vandrel will be terminated.\n");
    // Only starts the shutdown on another thread, so this function still has to return by itself.
    sigShutdown(1);
    return 0;
  }
  if (rc == 0) dprintfx(D_ALWAYS, "Vandrel will be not be terminated.\n");
  set_daemon_port_numbers();
  daemonsFound = 0;
  const struct {
    const char* key;
    int dflt;
    const char* name;
  } kPorts[] = {{"STARTD_STREAM_PORT", 9611, "Vandl_startd"},
                {"NEGOTIATOR_STREAM_PORT", 9614, "Vandl_negotiator"},
                {"SCHEDD_STREAM_PORT", 9605, "Vandl_schedd"},
                {"MASTER_STREAM_PORT", 9616, "Vandl_master"}};
  // Goes through all four ports before giving up, so one run names each daemon in the way. With
  // 9605 and 9616 taken, the heading appears once, then Vandl_schedd and Vandl_master, each
  // followed by its holder's line.
  for (const auto& p : kPorts) {
    int port = intParam(p.key, p.dflt);
    if (daemon_running(port)) {
      daemonsFound = 1;
      give_startup_errors(p.name);
      // The holder may be no daemon of ours at all: say which port and
      // which process, where /proc shows it.
      string address;
      vd::localBindAddress(&address, nullptr, nullptr);
      dprintfx(D_ALWAYS, "\t%s\n", mst::describePortHolder(address.c_str(), port).c_str());
    }
  }
  // With "final" the call exits the process, so what follows runs only when all four ports were
  // found free.
  if (daemonsFound) give_startup_errors("final");
  Printer::setDefPrinter(stdout_printer_);
  if (!quietmode) {
    vd::printVersionLine(base_name_.c_str(), stdout_printer_);
    dprintfx(kCatalogued, 21, 1, "CentralManager = %s\n", primary.c_str());
  }
  // Must come before descriptor 1 is closed, or the buffered version line would end up in
  // /dev/null.
  fflush(stdout);
  Printer::setDefPrinter(stderr_printer_);
  ::close(0);
  ::close(1);
  // open returns the lowest free descriptor, so this one becomes 0 and the next becomes 1; the
  // order of the two calls matters.
  if (::open("/dev/null", O_RDONLY) < 0)
    fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdin. Continuing.\n", errno);
  if (::open("/dev/null", O_RDWR) < 0)
    fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdout. Continuing.\n", errno);
  if (!boolParam("START_DAEMONS", 1)) {
    HalvixErrorLog(0xAF2764D6, "master/Master", __LINE__, "1.1", "START_DAEMONS flag was set to False. Exiting.");
    dprintfx(D_ALWAYS, "START_DAEMONS flag was set to False.  Exiting.\n");
    reportNotStarted();
    ::_exit(1);
  }
  return 0;
}

void Master::versionListing() {
  dprintfx(kCatalogued, 21, 2, "***********************************************\n");
  dprintfx(kCatalogued, 21, 3, "%s\n", localHost().c_str());
  vd::printVersionLine(base_name_.c_str(), stdout_printer_);
  const char* const kDaemons[] = {"KBDD", "NEGOTIATOR", "SCHEDD", "STARTD", "STARTER"};
  for (const char* key : kDaemons) runListed(param(key), "-v");
  binDirectory = param("BIN");
  if (binDirectory.length() == 0) {
    Printer::setDefPrinter(stderr_printer_);
    dprintfx(D_ALWAYS, "BIN not specified in config file; version option cannot complete.\n");
    reportNotStarted();
    ::_exit(1);
  }
  const char* const kTools[] = {"vdacctmrg", "vdacctval", "vdcancel",  "vdcheckpriv", "vdclass",   "vdctl",
                                "vdfavorjob", "vdfavoruser", "vdhold", "vdmodify",    "vdprio",    "vdpurgeschedd",
                                "vdq",       "vdstatus",  "vdsubmit", "vdsummary",   "xvandl"};
  for (const char* tool : kTools) {
    string path = binDirectory + "/" + tool;
    // A tool that is not installed, or not executable by us, is passed over silently.
    if (access(path.c_str(), X_OK) == 0) runListed(path, "-v");
  }
  // _exit does not flush stdio buffers, so it has to be done here.
  fflush(stdout);
  reportNotStarted();
  ::_exit(0);
}

// Tests a port by trying to bind it, without connecting to anyone. Only EADDRINUSE counts as
// taken; a failed socket call or another bind error gives 0. Port 0 is turned away first, since
// binding it would pick any free port.
int Master::daemon_running(int port) {
  if (port <= 0) return 0;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int one = 1;
  // Lets the bind pass over old connections in TIME_WAIT, which would otherwise make a
  // just-stopped daemon look alive; a listening socket still conflicts.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // One machine of several on this host: probe our own address only, or
  // another machine's daemons would read as ours.
  sockaddr_storage ss{};
  socklen_t len = 0;
  string addr;
  sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(&ss);
  if (!vd::localBindAddress(&addr, &ss, &len) || ss.ss_family != AF_INET) {
    ss = sockaddr_storage{};
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof(sockaddr_in);
  }
  // Set after the branch above, because the fallback clears the whole structure.
  sin->sin_port = htons(static_cast<uint16_t>(port));
  int r = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  return (r != 0 && err == EADDRINUSE) ? 1 : 0;
}

void Master::give_startup_errors(const char* name) {
  // Keeps the two heading lines to one appearance per process, however many daemons are reported.
  static int first = 1;
  if (first) {
    first = 0;
    dprintfx(D_ALWAYS | D_NLS, 21, 5, "Vandrel is already running on this machine.\n");
    dprintfx(D_ALWAYS | D_NLS, 21, 6, "The following daemons must be killed before startup can continue:\n");
  }
  if (strcmp(name, "final") == 0) {
    dprintfx(D_ALWAYS | D_NLS, 21, 7, "Vandrel not started.\n");
    reportNotStarted();
    ::_exit(1);
  }
  dprintfx(D_ALWAYS, "\t%s\n", name);
}
