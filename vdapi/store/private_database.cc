#include "vdapi/store/private_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vd {

namespace {

// Mode 0600 for the file at `path`; `create` makes a missing one. ""
// also for a missing file that need not be made.
std::string ownerOnly(const std::string& path, bool create) {
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    if (errno == ENOENT && !create) return "";
    return path + ": " + strerror(errno);
  }
  struct stat st{};
  std::string why;
  if (fstat(fd, &st) != 0) {
    why = path + ": " + strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = path + ": not a regular file";
  } else if ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) {
    why = path + ": " + strerror(errno);
  }
  ::close(fd);
  return why;
}

}  // namespace

std::string makeDatabaseOwnerOnly(const std::string& path) {
  std::string why = ownerOnly(path, true);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    if (why.empty()) why = ownerOnly(path + suffix, false);
  }
  return why;
}

}  // namespace vd
