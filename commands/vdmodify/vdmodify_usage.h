// vdmodify's short usage and long help, assembled from catalogued pieces:
// the shared ones of the table (commands/support/usage_fragments.h) and
// vdmodify's own (set 38). Both print through the default printer.
#ifndef COMMANDS_VDMODIFY_VDMODIFY_USAGE_H
#define COMMANDS_VDMODIFY_VDMODIFY_USAGE_H

namespace vdmodify {

// The synopsis, then a plain newline; returns.
void usage();
// The synopsis, "Options:" and a heading and paragraph per option;
// returns (the caller ends the run with 0).
void extendedUsage();

}  // namespace vdmodify

#endif
