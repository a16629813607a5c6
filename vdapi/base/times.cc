/*
 * Converts between seconds since the epoch and the date texts that users read, type and send in
 * requests. Parsing trims the text, splits it at the first run of blanks into a date and a time,
 * takes missing parts from the given "now" and lets mktime apply the local zone. Results below
 * zero are refused, so -1 can only mean failure. The "@N" form skips the local-time step, so it
 * names the same instant under any TZ.
 */
#include "vdapi/base/times.h"

#include <cstdio>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Reads min..max digits at *p into *value and advances *p.
bool digits(const char** p, int min, int max, int* value) {
  int n = 0;
  int v = 0;
  while (n < max && isDigit((*p)[n])) {
    v = v * 10 + ((*p)[n] - '0');
    ++n;
  }
  // A further digit after the run is an error: with max 2, "123" fails rather than leaving "3" for
  // the next reader. On failure *p and *value keep their old contents.
  if (n < min || isDigit((*p)[n])) return false;
  *p += n;
  *value = v;
  return true;
}

// "HH:MM" filling the whole of [p, end).
bool readTime(const char* p, const char* end, int* hour, int* minute) {
  if (!digits(&p, 1, 2, hour) || *p != ':') return false;
  ++p;
  // Comparing p with end refuses trailing text, so "12:30x" fails.
  if (!digits(&p, 2, 2, minute) || p != end) return false;
  return *hour <= 23 && *minute <= 59;
}

// "mm/dd[/[cc]yy]" filling the whole of [p, end). *year stays when absent.
bool readDate(const char* p, const char* end, int* month, int* day, int* year) {
  if (!digits(&p, 1, 2, month) || *p != '/') return false;
  ++p;
  if (!digits(&p, 1, 2, day)) return false;
  if (p != end) {
    if (*p != '/') return false;
    ++p;
    const char* start = p;
    int y = 0;
    if (!digits(&p, 2, 4, &y) || p != end) return false;
    int n = static_cast<int>(p - start);
    // digits() lets two to four digits through, so a three-digit year has to be refused here.
    if (n == 3) return false;
    // The digit count picks the century, not the value: "68" becomes 2068, while "0068" stays the
    // year 68.
    if (n == 2) y += y < 69 ? 2000 : 1900;
    *year = y;
  }
  // The day is checked against 31 only; parseDateTime finds out whether the month really has that
  // day.
  return *month >= 1 && *month <= 12 && *day >= 1 && *day <= 31;
}

}  // namespace

char* NLS_Time_r(char* buffer, long time) {
  if (!buffer) return nullptr;
  time_t t = static_cast<time_t>(time);
  struct tm tm;
  // The range tests guard the two table lookups below.
  if (!localtime_r(&t, &tm) || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11) {
    snprintf(buffer, kNlsTimeSize, "UNKNOWN");
    return buffer;
  }
  // A four-digit year makes 24 characters and a five-digit one 25, which with the terminator just
  // fills the 26 bytes.
  snprintf(buffer, kNlsTimeSize, "%s %s %2d %02d:%02d:%02d %d", kDays[tm.tm_wday], kMonths[tm.tm_mon], tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  return buffer;
}

long vd::parseDateTime(const char* text, time_t now) {
  if (!text) return -1;
  const char* begin = text;
  const char* end = text + strlen(text);
  while (begin < end && isBlank(*begin)) ++begin;
  while (end > begin && isBlank(end[-1])) --end;
  const char* word = begin;
  while (word < end && !isBlank(*word)) ++word;  // end of the first word
  const char* timeBegin = word;
  while (timeBegin < end && isBlank(*timeBegin)) ++timeBegin;

  struct tm today;
  if (!localtime_r(&now, &today)) return -1;
  int year = today.tm_year + 1900;
  int month = today.tm_mon + 1;
  int day = today.tm_mday;
  int hour = 0;
  int minute = 0;
  if (timeBegin == end) {  // one word: the time alone
    if (!readTime(begin, word, &hour, &minute)) return -1;
  } else {
    // readDate leaves year alone when the text has none, so the current year set above stays in
    // force.
    if (!readDate(begin, word, &month, &day, &year)) return -1;
    if (!readTime(timeBegin, end, &hour, &minute)) return -1;
  }

  struct tm want;
  memset(&want, 0, sizeof want);
  want.tm_year = year - 1900;
  want.tm_mon = month - 1;
  want.tm_mday = day;
  want.tm_hour = hour;
  want.tm_min = minute;
  // -1 lets mktime work out whether daylight saving applies on that date.
  want.tm_isdst = -1;
  // mktime normalizes its argument in place, so it gets a copy and the result is compared with the
  // date asked for.
  struct tm got = want;
  time_t result = mktime(&got);
  // mktime moves 02/30 to 03/02; such a date was never valid.
  if (result == static_cast<time_t>(-1) || got.tm_mday != day || got.tm_mon != month - 1 ||
      got.tm_year != year - 1900 || result < 0) {
    return -1;
  }
  return static_cast<long>(result);
}

long cvt_dateTime_to_utc(const char* text, const char* /*program*/) { return vd::parseDateTime(text, time(nullptr)); }

string vd::startTimeWireText(long seconds) { return string::format("@%ld", seconds); }

long vd::readStartTime(const char* text, time_t now) {
  if (text == nullptr) return -1;
  if (text[0] != '@') return parseDateTime(text, now);
  const char* digits = text + 1;
  // strtoll would accept a sign or leading blanks, so "@-5", "@ 5" and a bare "@" are refused
  // before it runs.
  if (*digits < '0' || *digits > '9') return -1;
  for (const char* p = digits; *p != '\0'; ++p)
    if (*p < '0' || *p > '9') return -1;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(digits, &end, 10);
  // long and time_t may be narrower than long long; the cast there and back shows whether time_t
  // keeps the value.
  if (errno != 0 || v > LONG_MAX || static_cast<long long>(static_cast<time_t>(v)) != v) return -1;
  return static_cast<long>(v);
}
