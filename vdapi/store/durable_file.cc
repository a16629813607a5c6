#include "vdapi/store/durable_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace vd {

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

// Opens `path` with `flags`, syncs it and closes it, keeping the errno of
// the first failure.
int syncOpened(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return rc;
}

}  // namespace

// The rename is durable only once the directory holding it is synced.
int syncFolderOf(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  return syncOpened(dir, O_DIRECTORY);
}

int syncFile(const std::string& path) { return syncOpened(path, O_NOFOLLOW); }

int writeFileDurably(const std::string& path, const std::string& text, int mode) {
  std::string tmp = path + ".tmp";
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
  if (rc == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) {
    rc = -1;
    saved = errno;
  }
  if (rc != 0) {
    ::unlink(tmp.c_str());
    errno = saved;
    return -1;
  }
  return syncFolderOf(path);
}

}  // namespace vd
