// The active central manager record: the file "Vandl_CM" in the log
// directory, holding the bare host name of the central manager in charge
// (no newline). The master writes it when it switches central managers and
// removes it at start-up; commands and the monitor read it. The commands'
// own opener (OpenCmFile) lives with their support module.
#ifndef VDAPI_CONFIG_CM_RECORD_H
#define VDAPI_CONFIG_CM_RECORD_H

#include "vdapi/base/vd_string.h"

// Writes `name` as the record in directory `dir`: to a temporary file in
// the same directory (mode 0644), synced, renamed over "Vandl_CM", and the
// directory synced, so a reader sees the old record or the new one, never a
// part. Returns 0, or -1 with errno: EINVAL for a null directory or a name
// that is empty, longer than 255 characters or not a host name
// ([A-Za-z0-9._-]); else the failing call's error (nothing is left behind).
int write_cm_rec(const char* dir, const char* name);

// Removes the record in `dir`. Returns 0, also when there was none; -1 with
// errno when it cannot be removed (EINVAL for a null directory).
int remove_cm_rec(const char* dir);

// The record in `dir` as read: at most 256 bytes, raw (no trimming), as a
// malloc'ed text the caller frees. Null when `dir` is null or the record
// cannot be opened or read.
char* read_cm_rec(const char* dir);

namespace vd {

// The central manager in use, as the commands and daemons take it at
// start: the first word of the record in LOG when there is one, else the
// first name of CENTRAL_MANAGER_LIST (after a failover that is the retired
// one, which is why the record goes first); "" when neither names one.
// Read anew on each call.
string activeCentralManager();

}  // namespace vd

#endif
