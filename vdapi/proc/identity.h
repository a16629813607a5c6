// Taking a user's identity for the whole process: the child of a daemon
// becomes the job owner or the administrative user before its program runs.
//
// Between fork and exec a child of a threaded daemon may not look users up
// (the user database can lock or allocate), so the lookup is made in the
// parent into a PreparedCred and the child only applies it. A Process whose
// prepare() made one hands it to its child, where vd_linux_setpcred finds it
// by name.
#ifndef VDAPI_PROC_IDENTITY_H
#define VDAPI_PROC_IDENTITY_H

#include <sys/types.h>

#include <vector>

#include "vdapi/base/vd_string.h"

namespace vd {

// A user's identity looked up ahead: what the child needs to become the
// user and to give it its own environment.
struct PreparedCred {
  bool valid = false;
  string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
  string home;
  string shell;
};

// Fills `out` for the user `name` from the user database (the primary
// group and every group that names the user). 0 on success; -1 with errno
// set otherwise: 0 when no such user exists, else the lookup's reason.
// A thread is given its own answer of the last second again (its last
// four users), so a change to the user database reaches it within a
// second. Any thread; not between fork and exec.
int prepareCred(const char* name, PreparedCred* out);
// The same for a user id.
int prepareCred(uid_t uid, PreparedCred* out);

// Makes `cred` the identity of the calling thread, all three user ids and
// group ids and the groups, through the system calls directly (so that
// only the calling thread changes: in a forked child that is the whole
// process). Needs privilege (effective uid 0). 0, or -1 with errno set;
// on failure the identity may be partly changed, so a child that gets -1
// must not run its program. Async-signal-safe.
int applyCred(const PreparedCred& cred);

// The credential prepared for the child being started, or null. Set only
// inside a child of Process, between fork and exec.
const PreparedCred* childCred();
// True inside a child of Process between fork and exec.
bool inChild();

// Called by Process in the child right after fork. Internal.
void enterChild(const PreparedCred* cred);

}  // namespace vd

// Sets the calling process's credentials (real, effective and saved user
// and group ids, and the groups) to those of the user `user`. Returns 0 on
// success; non-zero on failure with the error number in *error (ENOENT
// for an unknown user). Needs privilege: callers become root first.
// Inside a child of Process it takes the credential prepared for that
// user in the parent and makes no lookup; elsewhere it looks the user up,
// which a child of a threaded daemon must not do (prepare it instead).
int vd_linux_setpcred(const char* user, int* error);
// The same for a user id.
int vd_linux_setpcred(uid_t uid, int* error);

#endif
