// The start of the commands that read their options with getopt
// (vdmodify, vdmovejob, vdrunscheduler) and the usage's end of a run. A
// "-?" is looked for among all the words before any option is read, so it
// wins over every other option and over an error, with status 0; getopt's
// own '?' (an unknown letter, a missing value) is an error.
#ifndef COMMANDS_SUPPORT_USAGE_SCAN_H
#define COMMANDS_SUPPORT_USAGE_SCAN_H

namespace vd {

class CommandFrame;

// True when a word of the NULL-terminated `argv`, the program's own name
// included, begins with '-' and has '?' as its second character.
bool asksShortUsage(char** argv);

// Prints `usage` through the default printer, then ends the run with
// `status`.
[[noreturn]] void usageExit(CommandFrame& frame, void (*usage)(), int status);

// The frame's ASCII check (status 1), then a "-?" anywhere prints `usage`
// and ends the run with 0; last, getopt is made silent (opterr 0), since
// the usage is the only text an option error prints.
void startGetoptCommand(CommandFrame& frame, int argc, char** argv, void (*usage)());

}  // namespace vd

#endif
