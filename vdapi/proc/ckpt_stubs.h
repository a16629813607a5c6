// Checkpoint/restart group and AFS token primitives. The platform has
// neither, so each is a stub with the result the job manager expects of a
// system where they do nothing: every call succeeds at once, and a
// process's checkpoint/restart group id is its own process id.
#ifndef VDAPI_PROC_CKPT_STUBS_H
#define VDAPI_PROC_CKPT_STUBS_H

#include <sys/types.h>

// Gives the process its own AFS process authentication group: nothing to
// do here; returns 0.
int afs_SetPag();

// Makes the calling process the head of a new checkpoint/restart group.
// Returns 0.
int mkcrid(int flags);

// Puts the calling process into the group `crid`. Returns 0.
int setcrid(int crid);

// The checkpoint/restart group id of `pid`: `pid` itself.
int getcrid(pid_t pid);

// Restarts a process from its checkpoint file. Nothing can be restarted
// here; returns 0 and writes nothing to the error file.
int restart(const char* ckpt_file, int crid, int flags, char* data, int length, const char* error_file);

// Waits in a restarting process for its restart to happen: returns 0 at
// once.
int restart_wait();

#endif
