// Who may write the folders a daemon trusts: its spool, its execute folder
// and the folder of its Unix sockets. A folder that another user can write
// lets that user replace or plant files the daemon then believes, so each
// caller says what it accepts and everything else is refused.
#ifndef VDAPI_FRAMEWORK_PATH_PERMISSIONS_H
#define VDAPI_FRAMEWORK_PATH_PERMISSIONS_H

#include <sys/types.h>

#include "vdapi/base/vd_string.h"

namespace vd {

// Checks the folder at `path` (symbolic links followed) against what the
// caller allows:
// - it is a directory owned by root or by one of `owners` (a uid of -1 in
//   the list stands for none);
// - group and other write bits are accepted only where `allowed` has them;
// - when `allowed` has the sticky bit (S_ISVTX), a folder that group or
//   others can write must have the sticky bit too, so that nobody removes
//   or renames a file of the daemon's.
// So 0755 means "written by its owner only" and 01777 "open to all like
// /tmp". True when the folder passes; false with *why (may be null)
// naming the folder and the reason. Any thread.
bool checkFolderPermissions(const char* path, unsigned int allowed, const uid_t* owners, int ownerCount,
                            string* why);

// The folder of `path` ("." when it has no slash; "/" for a top-level
// name).
string parentFolder(const char* path);

}  // namespace vd

#endif
