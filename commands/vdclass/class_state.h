// vdclass's program-wide state: what the command line decides and what one
// pass of the listing reads and fills. In a namespace of its own, apart
// from the other commands' names. One thread.
#ifndef COMMANDS_VDCLASS_CLASS_STATE_H
#define COMMANDS_VDCLASS_CLASS_STATE_H

#include <nl_types.h>

#include "common/vector.h"
#include "vdapi/base/vd_string.h"

namespace vdclass {

// Null, or the NULL-terminated list of the classes named on the command
// line (at least one name).
extern char** Selected_Classes;
// 1 for the long listing (-l).
extern int Verbose;
// 1 after -DEBUG; nothing reads it.
extern int Cmd_Debug;
// The catalogue handle of the standard-output printer.
extern nl_catd catd;

// The classes whose figures a machine-wide limit held down in the pass
// listed last, by the constraint bit that said so (2, 1 and 4). Emptied
// at the head of each pass, so a note speaks of its own cluster only.
extern Vector<string> classes_with_maxvalue_limited_by_max_starters;
extern Vector<string> classes_with_freevalue_limited_by_max_starters;
extern Vector<string> classes_with_freevalue_limited_by_max_jobs;

// Empties the three lists.
void clearConstrainedLists();

}  // namespace vdclass

#endif
