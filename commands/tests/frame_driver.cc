// A test-only job control command on the shared frame: it takes the
// start-up path of the job control commands and, when FRAME_CHECK names
// one, the security-mode check of that kind ("hold", "favor",
// "favoruser") or an administrator check: "admin" the frame's own, with
// message 1, 18, "admin-own" one with a refusal of the caller's. With
// FRAME_RENAME set the frame takes that name before the check. On success
// it prints "ready <official host name>" and ends with status 0. While the
// process object is built it prints a line of its own, as the library may,
// which the quiet printer must swallow.
#include <stdlib.h>
#include <string.h>

#include "commands/support/command_frame.h"
#include "vdapi/client/api_process.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/dprintf.h"

namespace {

void usage() { dprintfx(D_ALWAYS | D_NOHEADER, "usage: frame_driver [-?] [-H] [-v] word...\n"); }
void extendedUsage() { dprintfx(D_ALWAYS | D_NOHEADER, "frame_driver: the frame's start-up, for tests.\n"); }

}  // namespace

int main(int argc, char** argv) {
  vd::CommandFrame frame("frame_driver", vd::kWithQuiet);
  frame.checkAscii(argc, argv);
  frame.earlyOptions(argc, argv, usage, extendedUsage);
  ApiProcess* process = frame.build(frame.printers().quiet(), [] {
    dprintfx(D_ALWAYS | D_NOHEADER, "printed while the process object is built\n");
    return ApiProcess::create(1);
  });
  if (process == nullptr) frame.finish(1);
  const char* check = getenv("FRAME_CHECK");
  const char* name = getenv("FRAME_RENAME");
  if (name != nullptr && *name != '\0') frame.rename(name);
  if (check == nullptr || *check == '\0') {
    frame.configurationCheck();
    frame.readinessCheck();
  } else if (strcmp(check, "admin") == 0) {
    if (!frame.administratorCheck()) frame.finish(1);
  } else if (strcmp(check, "admin-own") == 0) {
    if (!frame.isAdministrator()) {
      dprintfx(D_ALWAYS | D_NOHEADER, "%s: the caller's own refusal\n", frame.program());
      frame.finish(1);
    }
  } else {
    frame.readinessCheck();
    vd::SecurityCheck kind = strcmp(check, "hold") == 0    ? vd::SecurityCheck::kHold
                             : strcmp(check, "favor") == 0 ? vd::SecurityCheck::kFavor
                                                           : vd::SecurityCheck::kFavorUser;
    if (frame.securityModeCheck(kind) != 0) frame.finish(1);
  }
  frame.takeHostName();
  dprintfx(D_ALWAYS | D_NOHEADER, "ready %s\n", OfficialHostname.c_str());
  frame.finish(0);
}
