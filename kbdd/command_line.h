// The keyboard daemon's command line, read by the machine daemon's rules:
// Vandl_kbdd -f [-C <core dir>] -c <COMM>.
#ifndef KBDD_COMMAND_LINE_H
#define KBDD_COMMAND_LINE_H

#include <string>

namespace kbdd {

struct KbddOptions {
  bool foreground = false;  // -f; without it: fork and setsid
  std::string coreDir;      // -C
  std::string comm;         // -c; must equal COMM (checked once it is read)
};

// "" when `argv` is well formed, else the reason (the caller prints the
// usage line and exits 1).
std::string parseCommandLine(int argc, char** argv, KbddOptions& out);

// "Usage: Vandl_kbdd -f [-C <core dir>] -c <COMM>"
const char* usageLine();

}  // namespace kbdd

#endif
