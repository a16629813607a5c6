// Vandl_master: unless the first argument is -f, the program forks; the
// parent waits for the child's start-up result on a pipe and exits 0 once
// the child's listeners are open and its daemons started, or with the
// child's own status when it ended before that.
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "master/master.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/printer.h"
#include "vdapi/log/printer_obj.h"

bool masterEnding();

namespace {

[[noreturn]] void waitForChild(pid_t child, int readEnd) {
  char byte = 0;
  ssize_t n;
  do {
    n = ::read(readEnd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) ::_exit(0);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(child, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) ::_exit(1);
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

int main(int argc, char** argv) {
  MyName = "Vandl_master";
  Master::quietmode = 0;
  if (argc > 1 && strncmp(argv[1], "-f", 2) == 0) Master::background = 0;
  Printer* err = new VdPrinter(new PrinterToStderr(), 0);
  Printer::setDefPrinter(err);
  if (Master::background && getppid() != 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      dprintfx(D_ALWAYS | D_NLS, 28, 103, "%1$s: 3867-477 Cannot fork child process. errno = %2$d\n", argv[0], errno);
      return 1;
    }
    pid_t pid = fork();
    if (pid < 0) {
      dprintfx(D_ALWAYS | D_NLS, 28, 103, "%1$s: 3867-477 Cannot fork child process. errno = %2$d\n", argv[0], errno);
      return 1;
    }
    if (pid > 0) {
      ::close(fds[1]);
      waitForChild(pid, fds[0]);
    }
    ::close(fds[0]);
    Master::startupPipe = fds[1];
    // A closing terminal must not reach the master as SIGHUP (which
    // reconfigures it).
    setsid();
  }
  Master* master = new Master();
  int rc = master->main(argc, argv);
  // A shutdown or a re-execution ends the process on its own thread.
  while (masterEnding()) pause();
  Master::reportNotStarted();
  ::_exit(rc);
}
