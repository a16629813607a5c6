// The keyboard daemon's command line, read by the machine daemon's rules
// (vd::parseDaemonCommandLine): Vandl_kbdd -f [-C <core dir>] -c <COMM>.
#ifndef KBDD_COMMAND_LINE_H
#define KBDD_COMMAND_LINE_H

#include <string>

#include "vdapi/framework/daemon_command_line.h"

namespace kbdd {

// -f, -C and -c; the keyboard daemon has no switches of its own.
using KbddOptions = vd::DaemonCommandLine;

// "" when `argv` is well formed, else the reason (the caller prints the
// usage line and exits 1).
std::string parseCommandLine(int argc, char** argv, KbddOptions& out);

// "Usage: Vandl_kbdd -f [-C <core dir>] -c <COMM>"
const char* usageLine();

}  // namespace kbdd

#endif
