// Vandl_startd: the machine daemon.
#include <cstdio>

#include "startd/command_line.h"
#include "startd/startd.h"
#include "vdapi/config/program_names.h"
#include "vdapi/framework/daemon_command_line.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/version_line.h"

int main(int argc, char** argv) {
  MyName = startdName;
  startd::StartdOptions options;
  std::string bad = startd::parseCommandLine(argc, argv, options);
  if (!bad.empty()) {
    fprintf(stderr, "%s: %s\n%s\n", startdName, bad.c_str(), startd::usageLine());
    return 1;
  }
  if (options.version) {
    vd::printVersionLine(startdName, nullptr);
    return 0;
  }
  int detached = vd::detachUnlessForeground(options.foreground);
  // A negative result is a failure and ends this process with 1; a positive one ends it with 0.
  // Only 0 goes on to build the daemon.
  if (detached != 0) return detached < 0 ? 1 : 0;
  // Built after the detaching, so only the process that goes on holds it.
  startd::Startd daemon(options);
  return daemon.main(argc, argv);
}
