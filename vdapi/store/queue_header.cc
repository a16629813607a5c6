/*
 * Writes and checks the short text header that says which kind of queue a file pair holds; the
 * check compares shape, then version, then kind, so the error names the first mismatch.
 */
#include "vdapi/store/queue_header.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "vdapi/log/debug_flags.h"
#include "vdapi/store/durable_file.h"

int vd::writeQueueHeader(const string& dirPath, const char* kind, int mode) {
  return writeFileDurably(dirPath.c_str(), std::string("VANDL-QUEUE 1\nkind ") + kind + "\n", mode);
}

VdError* vd::checkQueueHeader(const string& dirPath, const char* kind) {
  int fd = ::open(dirPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return new VdError(1, D_ALWAYS, "%s: cannot read the queue header: %s", dirPath.c_str(), strerror(e));
  }
  char buf[128];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // A failed read counts as an empty header, so it is reported below as "not a queue header".
  if (n < 0) n = 0;
  buf[n] = '\0';
  int version = 0;
  char got[32] = "";
  // A space in a scanf format also matches nothing, so "VANDL-QUEUE1" would scan; the strncmp
  // insists on the space. The width 31 leaves room in got for the terminator.
  int fields = sscanf(buf, "VANDL-QUEUE %d\nkind %31s", &version, got);
  if (fields < 2 || strncmp(buf, "VANDL-QUEUE ", 12) != 0) {
    return new VdError(1, D_ALWAYS, "%s: not a queue header", dirPath.c_str());
  }
  if (version < 1 || version > kQueueFormatVersion) {
    return new VdError(1, D_ALWAYS, "%s: queue format version %d is not supported (at most %d)", dirPath.c_str(),
                       version, kQueueFormatVersion);
  }
  if (strcmp(got, kind) != 0) {
    return new VdError(1, D_ALWAYS, "%s: holds a %s queue, not a %s queue", dirPath.c_str(), got, kind);
  }
  return nullptr;
}
