/*
 * Takes the single cluster name after -X from the argument list, or ends the run with the usage
 * when the word cannot be one.
 */
#include "commands/support/cluster_name.h"

#include <string.h>

#include "commands/support/command_frame.h"
#include "vdapi/log/dprintf.h"

namespace vd {

std::string readClusterName(CommandFrame& frame, char*** argv) {
  const char* name = **argv;
  // The null test comes first, as the end of argv has no character to look at.
  if (name == nullptr || name[0] == '-') {
    dprintfx(0x83, 5, 6, "%1$s: 3861-284 The cluster must be provided for -X for this command.\n", frame.program());
    frame.usageExit(1);
  }
  if (strcmp(name, "all") == 0 || strcmp(name, "any") == 0) {
    dprintfx(0x83, 1, 123, "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
             frame.program(), name);
    frame.usageExit(1);
  }
  ++*argv;
  return name;
}

}  // namespace vd
