/*
 * Formats an event's text, joins it with its identifier and source position in errorLogEntry, and
 * sends the result to syslog.
 */
#include "vdapi/log/halvix_error_log.h"

#include <syslog.h>

#include <cstdarg>

#include "vdapi/log/printer.h"

int HalvixErrorLog(unsigned int id, const char* source, int line, const char* revision, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  string text = vd::vformatString(fmt, ap);
  va_end(ap);
  string entry = vd::errorLogEntry(id, source, line, revision, text.c_str());
  syslog(LOG_DAEMON | LOG_ERR, "%s", entry.c_str());
  return 0;
}

namespace vd {

string errorLogEntry(unsigned int id, const char* source, int line, const char* revision, const char* text) {
  // Null strings become empty ones, because a null pointer is not a valid argument for %s.
  return string::format("0x%08X %s %d %s: %s", id, source ? source : "", line, revision ? revision : "",
                        text ? text : "");
}

}  // namespace vd
