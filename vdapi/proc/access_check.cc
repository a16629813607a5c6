/*
 * Answers whether the effective user, the real user or everyone may use a path, and whether a
 * file's directory can take it. The first two questions are put to the kernel; the one for
 * everyone is worked out from the file's mode bits.
 */
#include "vdapi/proc/access_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vdapi/base/vd_string.h"

namespace {

int accessAll(const char* path, int mode) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  if (mode == F_OK) return 0;
  mode_t need = 0;
  if (mode & R_OK) need |= S_IRUSR | S_IRGRP | S_IROTH;
  if (mode & W_OK) need |= S_IWUSR | S_IWGRP | S_IWOTH;
  if (mode & X_OK) need |= S_IXUSR | S_IXGRP | S_IXOTH;
  // Reading and executing together need 0555: a file of mode 0755 passes, one of 0750 fails with
  // EACCES.
  if ((st.st_mode & need) != need) {
    errno = EACCES;
    return -1;
  }
  // Mode bits do not show a read-only mount, so for writing the file system is asked as well.
  if (mode & W_OK) {
    struct statvfs fs;
    if (statvfs(path, &fs) == 0 && (fs.f_flag & ST_RDONLY)) {
      errno = EROFS;
      return -1;
    }
  }
  return 0;
}

}  // namespace

int vd_accessx(const char* path, int mode, int who) {
  if (path == nullptr || (mode & ~(R_OK | W_OK | X_OK)) != 0) {
    errno = EINVAL;
    return -1;
  }
  switch (who) {
    case vd::kAccessSelf:
      return faccessat(AT_FDCWD, path, mode, AT_EACCESS);
    case vd::kAccessInvoker:
      return access(path, mode);
    case vd::kAccessAll:
      return accessAll(path, mode);
    default:
      errno = EINVAL;
      return -1;
  }
}

int checkParentDirectory(const char* path, int mode) {
  (void)mode;
  if (path == nullptr || *path == '\0') return EINVAL;
  string dir(path);
  int slash = dir.rfind('/');
  if (slash < 0) {
    dir = ".";
  } else if (slash == 0) {
    // For "/core" the text before the slash is empty, so the root is named outright.
    dir = "/";
  } else {
    dir = dir.substr(0, slash);
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  struct stat file;
  // lstat does not follow links, so a symbolic link counts as an existing file whatever it points
  // to.
  int need = lstat(path, &file) == 0 ? X_OK : (W_OK | X_OK);
  if (faccessat(AT_FDCWD, dir.c_str(), need, AT_EACCESS) != 0) return errno;
  return 0;
}
