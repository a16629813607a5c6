// A small file written so that a crash leaves either its old text or its
// new one: a queue's header, the queue daemon's mark of its job numbers.
#ifndef VDAPI_STORE_DURABLE_FILE_H
#define VDAPI_STORE_DURABLE_FILE_H

#include <string>

namespace vd {

// Writes `text` to `path` durably: into `path` + ".tmp" (mode `mode`;
// made anew, never written through a link or over a file left there),
// fsynced, renamed over `path`, then the directory is synced. 0 on
// success; -1 with errno on failure, the temporary removed. Any thread,
// one writer of a path at a time.
int writeFileDurably(const std::string& path, const std::string& text, int mode);

// Syncs the folder that holds `path`, so that a rename, link or removal
// there survives a crash. 0; -1 with errno. Any thread.
int syncFolderOf(const std::string& path);

// Syncs the file at `path` (opened read-only). 0; -1 with errno.
int syncFile(const std::string& path);

}  // namespace vd

#endif
