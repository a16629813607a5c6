// The ".dir" half of a queue's file pair: a short text header that names
// the format version and the kind of queue the ".pag" database holds. It
// is what tells a job queue from a reservation queue, and a later format
// from this one, before the database is touched.
#ifndef VDAPI_STORE_QUEUE_HEADER_H
#define VDAPI_STORE_QUEUE_HEADER_H

#include "vdapi/base/vd_string.h"
#include "vdapi/log/vd_error.h"

namespace vd {

// The only format version; a header with a higher one is refused.
constexpr int kQueueFormatVersion = 1;

// Writes "VANDL-QUEUE 1\nkind <kind>\n" to `dirPath` durably: into
// `dirPath` + ".tmp" (mode `mode`; made anew, never written through a link
// or over a file left there), fsynced, renamed over `dirPath`, then
// the directory is synced. 0 on success; -1 with errno on failure, the
// temporary removed. Any thread.
int writeQueueHeader(const string& dirPath, const char* kind, int mode);

// Reads and checks the header at `dirPath` against `kind`. Null when it
// is well formed, of version 1 and of that kind; else a new error naming
// the file and the reason (the caller owns it).
VdError* checkQueueHeader(const string& dirPath, const char* kind);

}  // namespace vd

#endif
