// Running the programs vdctl starts: with an argument vector, never
// through a shell.
#ifndef COMMANDS_VDCTL_VDCTL_RUN_H
#define COMMANDS_VDCTL_VDCTL_RUN_H

#include <string>
#include <vector>

namespace vdctl {

constexpr int kNotRun = -1;    // the program could not be started
constexpr int kSignalled = -2;  // it ended by a signal

// Runs argv[0] with `argv`, its output ours, and waits: its exit status,
// kNotRun or kSignalled.
int runProgram(const std::vector<std::string>& argv);

// `word` as one word for a POSIX shell: in single quotes, each quote
// written as '\''.
std::string shellWord(const std::string& word);

// The remote shell's argument vector that runs `master` with `words` on
// `host`: <remote> <host> -n <master> [words], the master and each word
// quoted for the shell at the far end.
std::vector<std::string> remoteCommand(const std::string& remote, const std::string& host, const std::string& master,
                                       const std::vector<std::string>& words);

}  // namespace vdctl

#endif
