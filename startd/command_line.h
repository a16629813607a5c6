// The machine daemon's command line: Vandl_startd -f [-d] [-C <core dir>]
// -c <COMM>, or -v for the version line.
#ifndef STARTD_COMMAND_LINE_H
#define STARTD_COMMAND_LINE_H

#include <string>

namespace startd {

struct StartdOptions {
  bool foreground = false;  // -f; without it: fork and setsid
  bool drained = false;     // -d: start drained
  bool version = false;     // -v
  std::string coreDir;      // -C
  std::string comm;         // -c; must equal COMM
};

// "" when `argv` is well formed, else the reason (the caller prints the
// usage line and exits 1).
std::string parseCommandLine(int argc, char** argv, StartdOptions& out);

// "Usage: Vandl_startd -f [-d] [-C <core dir>] -c <COMM> | -v"
const char* usageLine();

}  // namespace startd

#endif
