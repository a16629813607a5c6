// The machine daemon's checks of its directories at start-up.
#ifndef STARTD_DIRECTORIES_H
#define STARTD_DIRECTORIES_H

#include <sys/types.h>

#include <string>

namespace startd {

// COMM: a directory (not a link) owned by root or `account`, and not
// writable by others unless sticky. It must stay searchable by all: the
// job's processes reach the starter's child socket there. "" or why not.
std::string checkCommDirectory(const std::string& path, uid_t account);

// EXECUTE: a directory every user may write, with the sticky bit (the
// starter makes each run directory as the job's owner). "" or why not.
std::string checkExecuteDirectory(const std::string& path);

// SPOOL must be a directory; <SPOOL>/starter_status is made (mode 0700,
// owned by `account`) when missing and put right when its mode or owner
// differ. "" or why not.
std::string prepareSpool(const std::string& spool, uid_t account, gid_t group);

}  // namespace startd

#endif
