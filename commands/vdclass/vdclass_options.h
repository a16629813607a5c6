// vdclass's command line: the usage texts and the walk over the words.
#ifndef COMMANDS_VDCLASS_VDCLASS_OPTIONS_H
#define COMMANDS_VDCLASS_VDCLASS_OPTIONS_H

#include "common/simple_vector.h"
#include "vdapi/base/vd_string.h"

namespace vd {
class CommandFrame;
}

namespace vdclass {

struct VdclassOptions {
  bool X = false;                      // -X was given
  SimpleVector<string> clusters{0, 5};  // its list
};

// The usage line (7, 1) on standard output.
void usage();
// The long help (7, 2) on standard output.
void extended_usage();

// The usage, or the long help, then the run's end with `status` (0).
[[noreturn]] void usageExit(vd::CommandFrame& frame, int status);
[[noreturn]] void extendedUsageExit(vd::CommandFrame& frame);

// A first word "-?...", "-H..." or "-v..." (its second character alone
// counts) is answered at once and ends the run with 0, before anything
// is made or read; any other first word returns.
void answerFirstWord(char** argv, vd::CommandFrame& frame);

// Reads argv[1..] into `o`, Selected_Classes, Verbose and Cmd_Debug. -X
// makes the process object through `frame` at once (3861-023 when it has
// no configuration; the list is still read). -?, -H and -v end the run
// with 0, a refused word with the usage and 1.
void ReadOptions(char** argv, vd::CommandFrame& frame, VdclassOptions& o);

}  // namespace vdclass

#endif
