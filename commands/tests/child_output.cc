/*
 * Forks a child that runs the body with both outputs on one pipe. The parent drains the pipe to
 * end of file before it waits, so a child that prints more than the pipe holds can still finish.
 */
#include "commands/tests/child_output.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "vdapi/log/debug_flags.h"
#include "vdapi/log/printer.h"
#include "vdapi/log/printer_obj.h"

namespace vd_test {

ChildResult runInChild(const std::function<void()>& body) {
  ChildResult r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  // Emptied before the fork, or the child would flush a second copy of pending text into the pipe.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[1]);
    Printer::setDefPrinter(new VdPrinter(new PrinterToStdout(), D_ALWAYS));
    body();
    fflush(nullptr);
    _exit(0);
  }
  // While the parent held this end, its read would never see end of file.
  close(fds[1]);
  char buffer[4096];
  ssize_t got;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0) r.output.append(buffer, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

}  // namespace vd_test
