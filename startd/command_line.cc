/*
 * Fills StartdOptions from the argument vector through the shared daemon command-line parser, and
 * supplies the usage text.
 */
#include "startd/command_line.h"

#include "vdapi/framework/daemon_command_line.h"

namespace startd {

const char* usageLine() { return "Usage: Vandl_startd -f [-d] [-C <core dir>] -c <COMM> | -v"; }

std::string parseCommandLine(int argc, char** argv, StartdOptions& out) {
  // Reset first, so a refused command line leaves the defaults here, not values from an earlier
  // call.
  out = StartdOptions();
  vd::DaemonCommandLine line;
  std::string why = vd::parseDaemonCommandLine(argc, argv, "dv", line);
  if (!why.empty()) return why;
  out.foreground = line.foreground;
  out.drained = line.switches.find('d') != std::string::npos;
  out.version = line.switches.find('v') != std::string::npos;
  out.coreDir = line.coreDir;
  out.comm = line.comm;
  return "";
}

}  // namespace startd
