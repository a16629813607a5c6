// The operating system's error log, for events an administrator must see
// even when no daemon log is read: they go to the system log (syslog).
#ifndef VDAPI_LOG_HALVIX_ERROR_LOG_H
#define VDAPI_LOG_HALVIX_ERROR_LOG_H

#include "vdapi/base/vd_string.h"

// Writes one entry at LOG_ERR of facility LOG_DAEMON: the identifier in
// hex, the source name, the line, the source revision and the text made
// from `fmt`. The text reaches syslog as data, never as a format. Returns 0.
// Any thread.
int HalvixErrorLog(unsigned int id, const char* source, int line, const char* revision, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

namespace vd {

// The entry as HalvixErrorLog writes it: "0x7E329831 master/Master 120 1.4: text".
string errorLogEntry(unsigned int id, const char* source, int line, const char* revision, const char* text);

}  // namespace vd

#endif
