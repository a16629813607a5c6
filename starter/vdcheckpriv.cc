// vdcheckpriv: run by the starter as the step's user, it proves that the
// step's standard input can be opened for reading and its standard output
// and error for writing, and reports the first failure by its exit
// status: -1 input, -2 output, -3 error (255, 254, 253 to the caller).
//   vdcheckpriv <directory> <stdin> <stdout> <stderr>
// A word beginning with "-v" prints the version line and exits 0. Each
// failure is one line "<path>: <reason> (<errno>)" on standard output.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/printer.h"
#include "vdapi/log/printer_obj.h"
#include "vdapi/log/version_line.h"
#include "vdapi/proc/access_check.h"

namespace {

void priv_perror(const char* path, int err) {
  dprintfx(D_ALWAYS | D_NOHEADER, "%s: %s (%d)\n", path, strerror(err), err);
}

// 1 when the file could be opened (and was closed again), 0 after the
// failure line.
int open_file(const char* dir, const char* name, int flags, int mode, int tries) {
  char path[4096];
  int n = name[0] == '/' ? snprintf(path, sizeof path, "%s", name) : snprintf(path, sizeof path, "%s/%s", dir, name);
  if (n < 0 || n >= static_cast<int>(sizeof path)) {
    // A name that does not fit is refused, never cut.
    priv_perror(name, ENAMETOOLONG);
    return 0;
  }
  int err = 0;
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (flags & O_WRONLY) {
      err = checkParentDirectory(path, mode);
      if (err == 0) {
        int fd = ::open(path, flags, mode);
        if (fd >= 0) {
          ::close(fd);
          return 1;
        }
        err = errno;
      }
    } else {
      // A FIFO without a writer opens at once this way, and what is
      // proved is the same: the file can be opened for reading.
      int fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY, mode);
      if (fd >= 0) {
        ::close(fd);
        return 1;
      }
      err = errno;
    }
    if (err != EINTR && err != EIO && err != ETIMEDOUT) break;
    sleep(1);
  }
  priv_perror(path, err);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  VdPrinter* out = new VdPrinter(new PrinterToStdout(), D_ALWAYS);
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-' && argv[i][1] == 'v') {
      vd::printVersionLine("vdcheckpriv", out);
      Printer::setDefPrinter(nullptr);
      return 0;
    }
  }
  // The starter reads the failure line from standard output.
  Printer::setDefPrinter(out);
  if (argc < 5) {
    dprintfx(D_ALWAYS | D_NOHEADER, "Usage: vdcheckpriv <directory> <stdin> <stdout> <stderr>\n");
    return 2;
  }
  const char* dir = argv[1];
  if (!open_file(dir, argv[2], O_RDONLY, 0, 30)) return -1;
  // A file made here is the one the program's output goes to: it gets the
  // mode the program's own open would give it (0600 before the umask).
  if (!open_file(dir, argv[3], O_WRONLY | O_CREAT, 0600, 30)) return -2;
  if (!open_file(dir, argv[4], O_WRONLY | O_CREAT, 0600, 30)) return -3;
  return 0;
}
