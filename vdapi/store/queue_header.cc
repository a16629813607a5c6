#include "vdapi/store/queue_header.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "vdapi/log/debug_flags.h"

namespace {

int writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// The rename is durable only once the directory holding it is synced.
int syncParent(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return rc;
}

}  // namespace

int vd::writeQueueHeader(const string& dirPath, const char* kind, int mode) {
  std::string tmp = std::string(dirPath.c_str()) + ".tmp";
  std::string text = std::string("VANDL-QUEUE 1\nkind ") + kind + "\n";
  // Security: a file or link already at the temporary name is never
  // written through; a stale one left by a crash is removed, and the new
  // one must be made here.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return -1;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  int rc = writeAll(fd, text.data(), text.size());
  if (rc == 0) rc = ::fsync(fd);
  int saved = errno;
  if (::close(fd) != 0 && rc == 0) {
    rc = -1;
    saved = errno;
  }
  if (rc == 0 && ::rename(tmp.c_str(), dirPath.c_str()) != 0) {
    rc = -1;
    saved = errno;
  }
  if (rc != 0) {
    ::unlink(tmp.c_str());
    errno = saved;
    return -1;
  }
  return syncParent(dirPath.c_str());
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
  if (n < 0) n = 0;
  buf[n] = '\0';
  int version = 0;
  char got[32] = "";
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
