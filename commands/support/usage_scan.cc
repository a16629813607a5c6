/*
 * Stops a command before getopt reads its options: startGetoptCommand checks the words for ASCII,
 * then scans them for "-?", and a match ends the run in usageExit.
 */
#include "commands/support/usage_scan.h"

#include <unistd.h>

#include "commands/support/command_frame.h"

bool vd::asksShortUsage(char** argv) {
  for (char** w = argv; w != nullptr && *w != nullptr; ++w)
    if ((*w)[0] == '-' && (*w)[1] == '?') return true;
  return false;
}

void vd::usageExit(CommandFrame& frame, void (*usage)(), int status) {
  usage();
  frame.finish(status);
}

void vd::startGetoptCommand(CommandFrame& frame, int argc, char** argv, void (*usage)()) {
  frame.checkAscii(argc, argv);
  if (asksShortUsage(argv)) usageExit(frame, usage, 0);
  opterr = 0;
}
