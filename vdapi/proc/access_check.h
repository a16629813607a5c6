// Access tests on paths: may a program be run, may a directory be used.
#ifndef VDAPI_PROC_ACCESS_CHECK_H
#define VDAPI_PROC_ACCESS_CHECK_H

namespace vd {
// Who vd_accessx asks about.
constexpr int kAccessSelf = 0x0;     // the effective user and groups
constexpr int kAccessInvoker = 0x1;  // the real user and groups (access(2))
constexpr int kAccessAll = 0x20;     // every user of the system
}  // namespace vd

// Tests `path` for `mode`: 0 existence, or any of 4 read, 2 write, 1
// execute/search. `who` says for whom (the constants above): with
// kAccessAll the permission must be granted to everyone, that is in the
// owner, group and other bits of the file's mode alike (a program every
// user's job may run, a directory every user may use); existence needs
// only the file. Symbolic links are followed. Returns 0 when granted; -1
// with errno set otherwise (ENOENT and the other errors of stat, EACCES
// when not granted, EROFS for writing on a read-only file system, EINVAL
// for a bad mode or who).
int vd_accessx(const char* path, int mode, int who);

// Checks that a file may be created or opened for writing at `path`: its
// directory (the text before the last "/", "." without one) exists, is a
// directory and the effective user may write into it and search it; when
// the file exists already only search is needed. `mode` is the mode the
// file would be created with (not used by the check). Returns 0 when the
// directory may be used, else the error number (ENOENT, ENOTDIR, EACCES,
// ENAMETOOLONG, EINVAL for a null or empty path).
int checkParentDirectory(const char* path, int mode);

#endif
