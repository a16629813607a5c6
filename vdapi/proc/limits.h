// Resource limits with 64-bit values on every platform: the job manager
// saves, lowers and restores a step's limits with them.
#ifndef VDAPI_PROC_LIMITS_H
#define VDAPI_PROC_LIMITS_H

#include <sys/resource.h>

// Reads the soft and hard limit of `resource` (RLIMIT_CPU, ...; the
// numbers of <sys/resource.h>) for the calling process. 0, or -1 with errno
// set (EINVAL for an unknown resource or a null `limit`).
// Async-signal-safe: the child of a daemon may call it.
int vd_linux_getrlimit64(int resource, struct rlimit64* limit);

// Sets the soft and hard limit of `resource`; raising a hard limit needs
// privilege. 0, or -1 with errno set. Async-signal-safe.
int vd_linux_setrlimit64(int resource, const struct rlimit64* limit);

#endif
