// The two fatal messages of the commands, the empty line, and the
// allocation message the list readers print before they give up. All print
// through the default printer under the program name in MyName.
#ifndef COMMANDS_SUPPORT_FATAL_MESSAGES_H
#define COMMANDS_SUPPORT_FATAL_MESSAGES_H

// "3861-176 Internal errors detected. Exiting." and exit(1).
[[noreturn]] void InternalErrors();
// "3861-010 Unable to allocate memory." and exit(1).
[[noreturn]] void OutOfMemory();
// One empty line.
void NewLine();

namespace vd {

// The 3861-010 line alone; the caller goes on.
void printNoMemory();

}  // namespace vd

#endif
