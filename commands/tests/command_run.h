// Runs a command of build/bin as a machine of a test cluster, the way a
// user runs it from a shell on that machine: the cluster's configuration,
// host name and munged in its environment, TZ=UTC, LC_ALL=C, optionally
// the built catalogue, as root or a test user; standard output and
// standard error kept apart.
#ifndef COMMANDS_TESTS_COMMAND_RUN_H
#define COMMANDS_TESTS_COMMAND_RUN_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace vd_test {

class TestCluster;

struct CommandSpec {
  std::vector<std::string> args;  // after the program name
  std::string input;              // standard input, then end of file
  bool holdInput = false;         // keep standard input open after `input`
  bool catalogue = false;         // NLSPATH names the built vandl.cat
  std::vector<std::string> env;   // "KEY=value" entries; they win over the run's own
  uid_t uid = 0;                  // run as this user (0: as the test)
  gid_t gid = 0;
  std::string cwd;                // "" : the test's
};

struct CommandResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status; 128 + n for signal n; -1 not ended in time
};

// A command that runs until finish().
class RunningCommand {
 public:
  RunningCommand(const TestCluster& cluster, int machine, const std::string& path, const CommandSpec& spec);
  ~RunningCommand();
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // Closes standard input when it was held.
  void closeInput();
  // Waits up to `seconds` for the end, reading both outputs; a command
  // still running then is killed (status -1).
  CommandResult finish(double seconds = 30);

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool done_ = false;
};

// Starts, feeds and finishes one run.
CommandResult runCommand(const TestCluster& cluster, int machine, const std::string& path, const CommandSpec& spec,
                         double seconds = 30);

// A run of `args` as test user `user` (vd_test::testUser): its uid and
// gid; with `dir`, that folder as the working folder and TMPDIR.
CommandSpec asTestUser(int user, const std::vector<std::string>& args, const std::string& dir = "");

// The built catalogue (build/vdapi/messages/vandl.cat).
std::string builtCatalogue();

// `text` without the "MM/DD HH:MM:SS " that starts each line the library
// logs, so that two runs compare.
std::string withoutStamps(const std::string& text);

}  // namespace vd_test

#endif
