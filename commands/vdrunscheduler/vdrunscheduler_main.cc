// vdrunscheduler: asks the central manager to run a scheduling cycle now.
// Its failure is reported whatever -q says: -q hides only the success.
#include <unistd.h>

#include "commands/support/command_frame.h"
#include "commands/support/usage_fragments.h"
#include "commands/support/usage_scan.h"
#include "vdapi/client/request_api.h"
#include "vdapi/log/dprintf.h"

namespace {

using vd::Frag;

constexpr const char* kProgram = "vdrunscheduler";

void usage() {
  vd::printSynopsis(kProgram, {Frag::kUsage, Frag::kOpenBrace, Frag::kDashQuestion, Frag::kBar, Frag::kDashCapH,
                               Frag::kBar, Frag::kDashV, Frag::kBar, Frag::kOpenBracket, Frag::kDashQNoBlank,
                               Frag::kCloseBracket, Frag::kCloseBrace});
}

// Returns after printing, unlike a usage exit, so the caller must end the command itself.
void extendedUsage() {
  usage();
  vd::printOptionsHelp(
      kProgram, {{Frag::kHelpQuestion}, {Frag::kHelpCapH}, {Frag::kHelpVersionOutputs}, {Frag::kHelpQuiet}});
}

}  // namespace

int main(int argc, char** argv) {
  vd::CommandFrame frame(kProgram, vd::kWithQuiet);
  vd::startGetoptCommand(frame, argc, argv, usage);

  bool quiet = false;
  int c;
  // The leading "+" makes getopt stop at the first word that is not an option. An unknown letter
  // comes back as '?', so it shares the default branch with a typed -? that gets this far.
  while ((c = getopt(argc, argv, "+qv?H")) != -1) {
    switch (c) {
      // There is no break here or after the help: both cases rely on version() and finish() not
      // returning, otherwise -v would run on into the help text.
      case 'v':
        frame.version();
      case 'H':
        extendedUsage();
        frame.finish(0);
      case 'q':
        quiet = true;
        break;
      default:
        vd::usageExit(frame, usage, 1);
    }
  }

  VdError* error = nullptr;
  if (vd_run_scheduler(330, &error) != 0) {
    // The error has to be reported before it is deleted, since vd_error works on the same object.
    vd_error(&error, 1);
    delete error;
    dprintfx(0x83, 1, 66, "%1$s: request has not been sent to Vandrel.\n", kProgram);
    frame.finish(1);
  }
  delete error;
  if (!quiet) dprintfx(0x83, 1, 65, "%1$s: request has been sent to Vandrel.\n", kProgram);
  frame.finish(0);
}
