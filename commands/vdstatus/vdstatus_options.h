// vdstatus's command line: the usage texts, the option loop and its
// conflict rules. An option is checked against those read before it, so
// some pairs are refused in one order only.
#ifndef COMMANDS_VDSTATUS_VDSTATUS_OPTIONS_H
#define COMMANDS_VDSTATUS_VDSTATUS_OPTIONS_H

#include "commands/vdstatus/custom_listing.h"
#include "common/simple_vector.h"
#include "vdapi/base/vd_string.h"

namespace vdstatus {

struct VdstatusOptions {
  // Set when the option was read.
  int l = 0, a = 0, f = 0, r = 0, R = 0, M = 0, F = 0, C = 0, X = 0, h = 0, b = 0, B = 0, P = 0;
  int mode = 0;               // DisplayMode of the option read last
  char** hosts = nullptr;     // null, or a list with at least one name
  char** sk_list = nullptr;   // the words of -B or -P
  int sk_flags = 0;           // kSkyloomAll, kSkyloomBasePartitions or kSkyloomPartitions
  int codes[kMaxCategories] = {};
  int code_count = 0;
  SimpleVector<string> clusters{0, 5};
};

// The short usage, then exit(status) through the command's exit path.
[[noreturn]] void usage(int status);
// The long help, then exit(0).
[[noreturn]] void extended_usage();

// Reads argv[1..] into `o`. Refusals print their message and end the run
// (the short usage with status 1; -X outside a multicluster with 0).
void ReadOptions(int argc, char** argv, VdstatusOptions& o);

// The command's exit path: the printers released, exit(status)
// (vdstatus_main.cc).
[[noreturn]] void vdstatus_exit(int status);
// The version line, then exit(0).
[[noreturn]] void vdstatus_version();

}  // namespace vdstatus

#endif
