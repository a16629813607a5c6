/*
 * Turns a user's date into a time in two steps, with a text in between. get_start_date checks the
 * form of the date and builds the work text; time_cvt parses that text and lets mktime place a
 * calendar date in the local time zone. A leading '@' tells time_cvt that seconds follow instead
 * of a calendar date. The first step checks only lengths and digits, so 13/45/2024 passes it and
 * is refused by the second.
 */
#include "vdapi/history/summary_dates.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool allDigits(const char* p, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!isdigit(static_cast<unsigned char>(p[i]))) return false;
  }
  return true;
}

// The callers have checked the characters with allDigits and pass at most four of them, so the int
// cannot overflow.
int number(const char* p, size_t n) {
  int v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
  return v;
}

}  // namespace

int get_start_date(const char* text, const char* time_of_day, const char* keyword, string* result,
                   const char* program) {
  (void)keyword;
  (void)program;
  if (text == nullptr || result == nullptr || time_of_day == nullptr) return -1;
  size_t tod_len = strlen(time_of_day);
  if (tod_len < 6 || !allDigits(time_of_day + tod_len - 6, 6)) return -1;
  size_t n = strlen(text);
  if (strchr(text, '/') == nullptr) {
    // Seconds since 1970; more than ten digits is no time of this clock.
    if (!allDigits(text, n) || n > 10) return -1;
    *result = string("@") + text;
    return 0;
  }
  const char* slash1 = strchr(text, '/');
  const char* slash2 = strchr(slash1 + 1, '/');
  if (slash2 == nullptr) return -1;
  size_t mlen = static_cast<size_t>(slash1 - text);
  size_t dlen = static_cast<size_t>(slash2 - slash1 - 1);
  size_t ylen = strlen(slash2 + 1);
  if (mlen < 1 || mlen > 2 || dlen < 1 || dlen > 2 || (ylen != 2 && ylen != 4)) return -1;
  if (!allDigits(text, mlen) || !allDigits(slash1 + 1, dlen) || !allDigits(slash2 + 1, ylen)) return -1;
  int year = number(slash2 + 1, ylen);
  // Years 24 and 85 become 2024 and 1985. With the time of day "000000235959", the date 5/7/24
  // gives "20240507235959".
  if (ylen == 2) year += year < 69 ? 2000 : 1900;
  *result = string::format("%04d%02d%02d%s", year, number(text, mlen), number(slash1 + 1, dlen),
                           time_of_day + tod_len - 6);
  return 0;
}

time_t time_cvt(const string& result, const char* keyword, const char* program) {
  (void)keyword;
  (void)program;
  const char* p = result.c_str();
  if (p[0] == '@') {
    if (!allDigits(p + 1, strlen(p + 1))) return -1;
    errno = 0;
    long long v = strtoll(p + 1, nullptr, 10);
    if (errno != 0 || v < 0) return -1;
    return static_cast<time_t>(v);
  }
  if (strlen(p) != 14 || !allDigits(p, 14)) return -1;
  struct tm t {};
  t.tm_year = number(p, 4) - 1900;
  t.tm_mon = number(p + 4, 2) - 1;
  t.tm_mday = number(p + 6, 2);
  t.tm_hour = number(p + 8, 2);
  t.tm_min = number(p + 10, 2);
  t.tm_sec = number(p + 12, 2);
  // -1 leaves it to mktime to work out whether daylight saving time applies on that date.
  t.tm_isdst = -1;
  // mktime rewrites its argument, so the fields as read are kept for the comparison below.
  struct tm want = t;
  time_t v = mktime(&t);
  if (v == static_cast<time_t>(-1)) return -1;
  // mktime moves 02/30 to 03/02: a date that moved was no date.
  if (t.tm_year != want.tm_year || t.tm_mon != want.tm_mon || t.tm_mday != want.tm_mday ||
      t.tm_hour != want.tm_hour || t.tm_min != want.tm_min || t.tm_sec != want.tm_sec) {
    return -1;
  }
  return v;
}
