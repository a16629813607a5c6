// The check that a command's arguments are plain ASCII.
#ifndef COMMANDS_SUPPORT_ARG_CHECK_H
#define COMMANDS_SUPPORT_ARG_CHECK_H

// nls_verify_string(name, argv[i]) for i = 0 .. argc-1: 0 when every
// argument passes, else the first non-zero result. Prints nothing.
int NLS_CommandLineCheck(int argc, char** argv, const char* name);

namespace vd {

// Message 3861-297 (the arguments are not plain ASCII) for `name`.
void printNonAsciiArguments(const char* name);

// The commands' use of it: on a failing argument prints 3861-297 through
// the default printer and ends the program with status 1.
void requireAsciiArguments(int argc, char** argv, const char* name);

}  // namespace vd

#endif
