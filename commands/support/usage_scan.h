// The "-?" of the commands that read their options with getopt (vdmodify,
// vdmovejob, vdrunscheduler): looked for among all the words before any
// option is read, so it wins over every other option and over an error,
// with status 0. getopt's own '?' (an unknown letter, a missing value) is
// an error.
#ifndef COMMANDS_SUPPORT_USAGE_SCAN_H
#define COMMANDS_SUPPORT_USAGE_SCAN_H

namespace vd {

// True when a word of the NULL-terminated `argv`, the program's own name
// included, begins with '-' and has '?' as its second character.
bool asksShortUsage(char** argv);

}  // namespace vd

#endif
