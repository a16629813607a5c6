// Runs a piece of a command in a child process whose standard output and
// standard error go to one pipe, with a standard-output printer as the
// default, and hands back what it printed and how it ended.
#ifndef COMMANDS_TESTS_CHILD_OUTPUT_H
#define COMMANDS_TESTS_CHILD_OUTPUT_H

#include <functional>
#include <string>

namespace vd_test {

struct ChildResult {
  std::string output;  // standard output and standard error, interleaved
  int status = -1;     // exit status; -1 when the child did not exit
};

// `body` runs in the child; when it returns, the child exits with 0.
ChildResult runInChild(const std::function<void()>& body);

}  // namespace vd_test

#endif
