// Reentrant user and group database lookups. Every thread of a daemon may
// call them at once: the entry's texts live in a buffer the caller owns.
//
// The buffer: *buffer is null or a malloc block of `size` bytes. The lookup
// grows it (realloc) to at least the system's suggested size and again,
// doubling, while the system answers ERANGE, up to 16 MiB. On return
// *buffer is the block that holds the entry's texts; the caller frees it
// with free() whatever the result, and only after the last use of the entry.
//
// Result: 0 when the entry was found and *entry is filled. -1 otherwise:
// errno is 0 when no such user or group exists, else the reason (ENOMEM,
// EIO, ...). A null name or entry or buffer pointer gives -1 with EINVAL.
#ifndef VDAPI_BASE_USERS_H
#define VDAPI_BASE_USERS_H

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <cstddef>

int getpwnam_vd(const char* name, struct passwd* entry, char** buffer, size_t size);
int getpwuid_vd(uid_t uid, struct passwd* entry, char** buffer, size_t size);
int getgrnam_vd(const char* name, struct group* entry, char** buffer, size_t size);
int getgrgid_vd(gid_t gid, struct group* entry, char** buffer, size_t size);

#endif
