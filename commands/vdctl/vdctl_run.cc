/*
 * Starts a program with fork and execv and waits for its end, and builds the argument vector that
 * runs a command through a remote shell. That vector has the form runProgram takes; its quotes are
 * meant for the far end's shell, since execv interprets none.
 */
#include "commands/vdctl/vdctl_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vdctl {

int runProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return kNotRun;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The exec's failure comes back on a close-on-exec pipe.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return kNotRun;
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    return kNotRun;
  }
  if (pid == 0) {
    close(report[0]);
    execv(args[0], args.data());
    int err = errno;
    ssize_t w = write(report[1], &err, sizeof(err));
    (void)w;
    _exit(127);
  }
  // Must come before the read: while this write end stays open, the read would never see end of
  // file after a successful exec.
  close(report[1]);
  int err = 0;
  ssize_t n;
  do {
    n = read(report[0], &err, sizeof(err));
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  // A whole errno in the pipe means that execv failed. The status 127 alone would not tell, as a
  // program may exit with 127 itself.
  if (n == static_cast<ssize_t>(sizeof(err))) return kNotRun;
  if (r < 0) return kNotRun;
  if (WIFSIGNALED(status)) return kSignalled;
  return WEXITSTATUS(status);
}

std::string shellWord(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::vector<std::string> remoteCommand(const std::string& remote, const std::string& host, const std::string& master,
                                       const std::vector<std::string>& words) {
  std::vector<std::string> argv = {remote, host, "-n", shellWord(master)};
  for (const std::string& w : words) argv.push_back(shellWord(w));
  return argv;
}

}  // namespace vdctl
