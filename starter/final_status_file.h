// The step's final status file: the bytes of the last StarterStatus,
// written before that report is sent. The machine daemon reads it when the
// starter ended without the report having arrived, and takes a terminated
// status found there as delivered.
#ifndef STARTER_FINAL_STATUS_FILE_H
#define STARTER_FINAL_STATUS_FILE_H

#include "vdapi/base/vd_string.h"
#include "vdapi/net/datum.h"

namespace vd {

// Writes `bytes` whole to a new file beside `path` (O_EXCL, O_NOFOLLOW,
// mode 0600), then renames it over `path`; with effective uid 0. A failure
// is logged and returns -1 (the report still goes out); 0 on success.
int writeFinalStatus(const string& path, const datum& bytes);

}  // namespace vd

#endif
