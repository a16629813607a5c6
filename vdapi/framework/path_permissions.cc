/*
 * Judges a folder from a single stat call and a chain of tests, where the first one that fails
 * writes its reason and ends the check. The helper that cuts a path works on the text alone.
 */
#include "vdapi/framework/path_permissions.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace vd {

namespace {

bool ownerAllowed(uid_t uid, const uid_t* owners, int ownerCount) {
  if (uid == 0) return true;
  for (int i = 0; i < ownerCount; ++i) {
    // uid_t is unsigned, so an unused slot of -1 is skipped before the comparison and can't match
    // an owner.
    if (owners[i] != static_cast<uid_t>(-1) && owners[i] == uid) return true;
  }
  return false;
}

}  // namespace

bool checkFolderPermissions(const char* path, unsigned int allowed, const uid_t* owners, int ownerCount,
                            string* why) {
  const char* shown = path ? path : "";
  struct stat st{};
  if (!path || *path == '\0' || stat(path, &st) != 0) {
    // stat sets errno only when it ran; a null or empty path skips it, so ENOENT stands in.
    if (why) *why = string::format("folder %s cannot be examined: %s", shown, strerror(path && *path ? errno : ENOENT));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (why) *why = string::format("%s is not a folder", shown);
    return false;
  }
  if (!ownerAllowed(st.st_uid, owners, ownerCount)) {
    if (why) *why = string::format("folder %s belongs to uid %d, not to root or the daemon's account", shown,
                                   static_cast<int>(st.st_uid));
    return false;
  }
  const unsigned int others = S_IWGRP | S_IWOTH;
  unsigned int writable = st.st_mode & others;
  // With allowed 0755, mode 0775 leaves 0020 here and is refused for its group; with 01777 nothing
  // is left and the sticky test decides.
  if (writable & ~allowed & others) {
    if (why) {
      *why = string::format("folder %s (mode %04o) can be written by %s", shown, st.st_mode & 07777,
                            (writable & ~allowed & S_IWOTH) ? "all users" : "its group");
    }
    return false;
  }
  if (writable && (allowed & S_ISVTX) && !(st.st_mode & S_ISVTX)) {
    if (why) {
      *why = string::format("folder %s (mode %04o) can be written by other users and has no sticky bit", shown,
                            st.st_mode & 07777);
    }
    return false;
  }
  return true;
}

string parentFolder(const char* path) {
  const char* slash = path ? strrchr(path, '/') : nullptr;
  if (!slash) return string(".");
  if (slash == path) return string("/");
  string out;
  // "/tmp/a" gives "/tmp", and "/tmp/a/" gives "/tmp/a".
  for (const char* p = path; p < slash; ++p) out += *p;
  return out;
}

}  // namespace vd
