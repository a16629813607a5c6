#include "vdapi/submit/stdin_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "vdapi/log/dprintf.h"

namespace {

// Copies descriptor `from` to its end into `to`. 0, or the errno.
int copyAll(int from, int to) {
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(to, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return errno;
      if (put == 0) return EIO;
      done += put;
    }
  }
}

}  // namespace

char* write_stdin() {
  const char* dir = getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  std::string pattern = std::string(dir) + "/vdsubmit.XXXXXX";
  char* name = strdup(pattern.c_str());
  if (name == nullptr) {
    dprintfx(D_ALWAYS | D_NOHEADER, "write_stdin: out of memory.\n");
    return nullptr;
  }
  // mkstemp creates the file 0600 and opens it exclusively, so no other
  // user can have placed or linked it first.
  int fd = mkostemp(name, O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    dprintfx(D_ALWAYS | D_NOHEADER, "write_stdin: cannot create a temporary file in %s: %s.\n", dir, strerror(e));
    free(name);
    return nullptr;
  }
  int e = copyAll(STDIN_FILENO, fd);
  if (e) {
    dprintfx(D_ALWAYS | D_NOHEADER, "write_stdin: cannot copy standard input to %s: %s.\n", name, strerror(e));
  }
  if (::fsync(fd) != 0 && e == 0 && errno != EINVAL) {
    e = errno;
    dprintfx(D_ALWAYS | D_NOHEADER, "write_stdin: cannot write %s: %s.\n", name, strerror(e));
  }
  if (::close(fd) != 0 && e == 0) {
    e = errno;
    dprintfx(D_ALWAYS | D_NOHEADER, "write_stdin: cannot write %s: %s.\n", name, strerror(e));
  }
  if (e) {
    ::unlink(name);
    free(name);
    return nullptr;
  }
  return name;
}

int rm_temp_file(const char* name) {
  if (name == nullptr) return 0;
  if (::unlink(name) == 0 || errno == ENOENT) return 0;
  int e = errno;
  dprintfx(D_ALWAYS | D_NOHEADER, "rm_temp_file: cannot remove %s: %s.\n", name, strerror(e));
  errno = e;
  return -1;
}
