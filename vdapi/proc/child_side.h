// Helpers for the child side of a Process, between fork and exec. Every
// call here is async-signal-safe: it makes system calls only, allocates
// nothing and takes no lock, so it is sound in the child of a threaded
// daemon (where another thread may have held the allocator's or the log's
// lock at the moment of the fork).
//
// What else a child's initialize() may do: the system calls themselves
// (setpgid, nice, umask, chdir, setrlimit through vd_linux_setrlimit64,
// dup2, close, open), vd_linux_setpcred with a credential its prepare()
// made, and _exit with the status it wants. Texts are prepared in the
// parent, or formatted here with childFormat.
#ifndef VDAPI_PROC_CHILD_SIDE_H
#define VDAPI_PROC_CHILD_SIDE_H

#include <sys/types.h>

#include <cstddef>

namespace vd {

// The umask of a child that runs for the system rather than as the user's
// program (the mail program, prologs, epilogs, helpers): files it makes
// are never writable by others, whatever umask its parent runs with (the
// starter runs with 0 to set its own files' modes exactly). The user's
// program takes the step's umask instead.
constexpr mode_t kAdministrativeUmask = 022;

// A bounded printf for the child: the conversions %s %d %i %u %ld %lu %lld
// %llu %x %o %c and %%, without widths or flags (anything else is copied as
// it stands). Writes at most `size` bytes with the terminator into `buf`
// and returns the length written (the text is cut to fit).
int childFormat(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Writes all of `text` to `fd`, retrying EINTR. 0, or -1 with errno set.
int childWrite(int fd, const char* text);
int childWrite(int fd, const void* data, size_t n);

// childFormat into a 1024-byte buffer, then childWrite to `fd`.
int childPrintf(int fd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Opens `path` and makes it descriptor `target` (0, 1, 2, ...), without
// close-on-exec so the program keeps it. Returns 0, or the error number of
// the open or dup2 that failed.
int childOpenStd(int target, const char* path, int flags, mode_t mode);

// Connects a stream socket to the Unix socket at `path` (a start-up
// failure goes to the parent this way). Returns the descriptor
// (close-on-exec), or -1 with errno set (ENAMETOOLONG for a path that does
// not fit a socket address).
int childConnectUnix(const char* path);

}  // namespace vd

#endif
