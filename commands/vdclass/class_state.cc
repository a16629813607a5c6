/*
 * Gives vdclass's shared state its starting values and empties the three lists of held-down
 * classes together.
 */
#include "commands/vdclass/class_state.h"

namespace vdclass {

char** Selected_Classes = nullptr;
int Verbose = 0;
int Cmd_Debug = 0;
// -1 is what catopen returns on failure, so the handle starts as unopened.
nl_catd catd = reinterpret_cast<nl_catd>(-1);

Vector<string> classes_with_maxvalue_limited_by_max_starters{0, 5};
Vector<string> classes_with_freevalue_limited_by_max_starters{0, 5};
Vector<string> classes_with_freevalue_limited_by_max_jobs{0, 5};

void clearConstrainedLists() {
  classes_with_maxvalue_limited_by_max_starters.clear();
  classes_with_freevalue_limited_by_max_starters.clear();
  classes_with_freevalue_limited_by_max_jobs.clear();
}

}  // namespace vdclass
