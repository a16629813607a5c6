// Points in time as users read and type them. Texts are local time (TZ).
// Thread-safe: only the reentrant forms of the C library's time calls are
// used.
#ifndef VDAPI_BASE_TIMES_H
#define VDAPI_BASE_TIMES_H

#include <ctime>

#include "vdapi/base/vd_string.h"

// Bytes NLS_Time_r needs in its buffer, the terminator included.
constexpr int kNlsTimeSize = 26;

// Writes `time` as the local date and time "Thu Jan  1 00:00:00 1970" (the
// ctime form, without its newline, English names whatever the locale) into
// `buffer`, which must hold kNlsTimeSize bytes; the text is cut to that
// bound. A time the system cannot break down gives "UNKNOWN". Returns
// `buffer`. Callers that show a time of 0 as "UNKNOWN" test it themselves.
char* NLS_Time_r(char* buffer, long time);

// Reads "[mm/dd[/[cc]yy] ]HH:MM" (24-hour clock, local time) into seconds
// since the epoch. Month, day and hour take one or two digits, minutes two,
// the year two (00-68 are 2000-2068, 69-99 are 1969-1999) or four. Without
// a year the current year is meant, without a date today. Blanks around
// the text and between date and time are allowed. Returns -1 for any other
// text, an impossible date (02/30) or a time before the epoch. `program`
// names the caller for its own message; nothing is printed here.
long cvt_dateTime_to_utc(const char* text, const char* program);

namespace vd {

// cvt_dateTime_to_utc with "now" given, for the default date.
long parseDateTime(const char* text, time_t now);

// A reservation's start as it travels in a request: "@" and the seconds
// since the epoch. The library reads the user's text in the user's own
// zone and sends this, so a daemon running under another TZ reserves the
// hour the user typed and later sees.
string startTimeWireText(long seconds);

// Reads a start text of a request: "@N" (N decimal digits, seconds since
// the epoch), else the plain "[mm/dd[/[cc]yy] ]HH:MM" of other senders in
// this process's zone at `now`. -1 when it does not read (an "@" form
// with anything but digits, or a value beyond the time range).
long readStartTime(const char* text, time_t now);

}  // namespace vd

#endif
