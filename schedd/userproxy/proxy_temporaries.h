// The temporary files the user proxy may leave half written: the copy being
// received or made beside its destination, and the job command file being
// parsed. Their names live in fixed buffers, each set and cleared with
// SIGTERM held back, so that the SIGTERM handler can remove them without
// taking a lock or allocating.
#ifndef SCHEDD_USERPROXY_PROXY_TEMPORARIES_H
#define SCHEDD_USERPROXY_PROXY_TEMPORARIES_H

#include <sys/types.h>

#include <string>

namespace proxy {

enum TempSlot { kCurrentTemp = 0, kCommandFileTemp = 1 };

// Creates a new file "<dir>/<prefix>XXXXXX" (six random characters)
// exclusively for reading and writing with `mode` (the proxy's umask is 0)
// and names it in `slot`. The descriptor (close-on-exec), or -1 with errno
// set and the slot empty; the name in *path either way.
int createTemporary(TempSlot slot, const std::string& dir, const char* prefix, mode_t mode, std::string* path);

// Renames the slot's file to `destination` and empties the slot. 0, or -1
// with errno set (the slot still names the file).
int renameTemporary(TempSlot slot, const char* destination);

// Removes the slot's file when it names one (errors ignored) and empties it.
void removeTemporary(TempSlot slot);

// True when the slot names a file.
bool holdsTemporary(TempSlot slot);

// Removes every named file and empties the slots. Async-signal-safe.
void removeAllTemporaries();

// The folder part of `path` (dirname's rule: "." without a slash, "/" for
// a file in the root).
std::string folderOf(const std::string& path);

}  // namespace proxy

#endif
