/*
 * Hands the arguments to the shared daemon parser and supplies the usage text.
 */
#include "kbdd/command_line.h"

namespace kbdd {

const char* usageLine() { return "Usage: Vandl_kbdd -f [-C <core dir>] -c <COMM>"; }

std::string parseCommandLine(int argc, char** argv, KbddOptions& out) {
  return vd::parseDaemonCommandLine(argc, argv, "", out);
}

}  // namespace kbdd
