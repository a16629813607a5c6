// Running a program in a user's own process environment: the last step of
// a starter child and of the user proxy's second process, after the child
// has taken the user's identity.
#ifndef VDAPI_PROC_USER_ENV_H
#define VDAPI_PROC_USER_ENV_H

namespace vd {
// Flag bits of vdsetpenv.
constexpr int kPenvUserVars = 0x1;  // USER, LOGNAME, HOME, SHELL from the user's entry
constexpr int kPenvLogin = 0x8;     // start from a login environment
}  // namespace vd

// Executes `command` for `user` with the environment `env` (a null-ended
// array of "NAME=value"; null is an empty environment). Returns only when
// the program could not be executed: -1 with errno set.
//
// The environment: with kPenvLogin it begins with USER, LOGNAME, HOME and
// SHELL of the user and PATH=/usr/bin:/bin, and the entries of `env`
// follow, replacing those of the same name. With kPenvUserVars, entries
// USER, LOGNAME, HOME and SHELL that are empty or missing get the user's
// values. Entries without "=" ("USRENVIRON:") are markers for this call
// and never reach the program.
//
// The command: its first blank-separated word is the program's path; when
// the second word is "-c" the rest of the text, after the blank that
// follows "-c", is one argument (the form shell + " -c exec " + command);
// otherwise each further word is an argument. The program is not searched
// for in PATH and no shell is involved unless the command names one.
//
// The user's entry comes from the credential prepared for this child when
// it names `user`, else from the user database; the environment is built
// with allocations, so a child of a threaded daemon does not call this
// (single-threaded programs and their children may).
int vdsetpenv(const char* user, int flags, char* const* env, const char* command);

// The same with the argument vector given (argv[0] is the program's path).
int vdsetpenv(const char* user, int flags, char* const* env, char* const* argv);

#endif
