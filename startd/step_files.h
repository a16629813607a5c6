// The files a step leaves on this machine: its run directory
// <EXECUTE>/<step id>, its status files in <SPOOL>/starter_status/ and its
// child socket <COMM>/.<starter step id>_child_sun; and a starter's own
// sockets <COMM>/.<pid>_startd_sun and .<pid>_pos_sun.
//
// Security: the run directory belongs to the job's owner, who may have
// planted symbolic links in it. It is removed by a child process under the
// owner's identity with fd-relative calls that never follow a link, so the
// removal can never reach a file the owner could not remove anyway. The
// other files are removed by the daemon with unlinkat, which does not
// follow the last component either.
#ifndef STARTD_STEP_FILES_H
#define STARTD_STEP_FILES_H

#include <sys/types.h>

#include <string>

namespace startd {

struct StepFiles {
  std::string execute;  // EXECUTE
  std::string spool;    // SPOOL
  std::string comm;     // COMM
};

// Removes <execute>/<stepId> and everything below it as uid/gid (a child
// process; this call waits for it). "" on success (also when there was
// nothing), else what failed.
std::string removeRunDirectory(const std::string& execute, const std::string& stepId, uid_t uid, gid_t gid);

// Removes every file of the step: the run directory (as above), the two
// status files and the child socket. Failures are logged; "" when all went.
std::string removeStepFiles(const StepFiles& dirs, const std::string& stepId, const std::string& starterStepId,
                            uid_t uid, gid_t gid);

// Removes the ended starter `pid`'s sockets from COMM.
void removeStarterSockets(const std::string& comm, pid_t pid);

// Unlinks `name` in the directory `dir` without following links; true
// when it is gone (or was never there).
bool unlinkInDirectory(const std::string& dir, const std::string& name);

}  // namespace startd

#endif
