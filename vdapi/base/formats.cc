/*
 * Turns byte counts, times, limits and scaled numbers into text for people, and fits soft limits
 * under hard ones. The byte formats and ScaledNumber choose a unit with unitIndex and divide by
 * the matching power. The limit formats first test for unlimited, then add the exact count in
 * parentheses after the short form. The functions keep no shared state.
 */
#include "vdapi/base/formats.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace {

// Indexed by unitIndex's result, as is kPrefixes; both need an entry for each index from 0 to 6.
const char* const kByteUnits[] = {"b", "kb", "mb", "gb", "tb", "pb", "eb"};
const char* const kPrefixes[] = {"", "K", "M", "G", "T", "P", "E"};

// The largest unit index whose size is at most `v`, for steps of `base`.
int unitIndex(unsigned long long v, unsigned long long base) {
  int i = 0;
  // With base 1024, 1536 is divided once and gives index 1. The cap of 6 keeps the index inside
  // the unit tables.
  while (i < 6 && v / base >= 1) {
    v /= base;
    ++i;
  }
  return i;
}

// The largest use here, 1024 to the 6th, is 2 to the 60th and fits in 64 bits.
unsigned long long power(unsigned long long base, int n) {
  unsigned long long p = 1;
  while (n-- > 0) p *= base;
  return p;
}

const char* plural(long long n) { return n == 1 ? "" : "s"; }

}  // namespace

string AbbreviatedByteFormat2(long long bytes) {
  if (bytes < 0) return string("undefined");
  unsigned long long v = static_cast<unsigned long long>(bytes);
  int i = unitIndex(v, 1024);
  if (i == 0) return string::format("%lld b", bytes);
  // 1536 gives "1.500 kb".
  return string::format("%.3f %s", static_cast<double>(v) / static_cast<double>(power(1024, i)), kByteUnits[i]);
}

string AbbreviatedByteFormat3(long long bytes) {
  if (bytes < 0) return string("undefined");
  unsigned long long v = static_cast<unsigned long long>(bytes);
  int i = unitIndex(v, 1024);
  unsigned long long unit = power(1024, i);
  // Exact multiples are shown without decimals: 2048 gives "2 kb", while 1536 gives "1.50 kb".
  // Zero has unit 1 and gives "0 b".
  if (v % unit == 0) return string::format("%llu %s", v / unit, kByteUnits[i]);
  return string::format("%.2f %s", static_cast<double>(v) / static_cast<double>(unit), kByteUnits[i]);
}

string AbbreviatedTimeFormat(long long seconds) {
  bool negative = seconds < 0;
  // Through unsigned, so that the most negative value has a magnitude too.
  unsigned long long s = negative ? 0ULL - static_cast<unsigned long long>(seconds) : static_cast<unsigned long long>(seconds);
  // 90061 seconds split into 1 day, 1 hour, 1 minute and 1 second, shown as "1+01:01:01". Without
  // a full day the day part is left out, so -59 gives "-00:00:59".
  unsigned long long days = s / 86400;
  unsigned hours = static_cast<unsigned>(s % 86400 / 3600);
  unsigned minutes = static_cast<unsigned>(s % 3600 / 60);
  unsigned secs = static_cast<unsigned>(s % 60);
  const char* sign = negative ? "-" : "";
  if (days > 0) return string::format("%s%llu+%02u:%02u:%02u", sign, days, hours, minutes, secs);
  return string::format("%s%02u:%02u:%02u", sign, hours, minutes, secs);
}

string format_time(double seconds) {
  if (!std::isfinite(seconds)) return string("undefined");
  // Fractions are cut toward zero, not rounded: 59.9 shows as 59 seconds.
  double whole = std::trunc(seconds);
  // Beyond the 64-bit range a double has no exact seconds left to show.
  if (whole >= 9.2e18 || whole <= -9.2e18) return string("undefined");
  return AbbreviatedTimeFormat(static_cast<long long>(whole));
}

// Times from INT_MAX upward count as unlimited, even though the argument is 64 bits wide; for
// bytes only LLONG_MAX itself does.
bool vd::isUnlimitedTime(long long seconds) { return seconds < 0 || seconds >= INT_MAX; }

bool vd::isUnlimitedBytes(long long bytes) { return bytes < 0 || bytes == LLONG_MAX; }

string FormatTimeLimit(long long seconds) {
  if (vd::isUnlimitedTime(seconds)) return string("unlimited");
  // 3661 gives "01:01:01 (3661 seconds)".
  string text = AbbreviatedTimeFormat(seconds);
  text.appendf(" (%lld second%s)", seconds, plural(seconds));
  return text;
}

string FormatByteLimit(long long bytes) {
  if (vd::isUnlimitedBytes(bytes)) return string("unlimited");
  string text = AbbreviatedByteFormat2(bytes);
  text.appendf(" (%lld byte%s)", bytes, plural(bytes));
  return text;
}

string FormatTimeLimits(long long hard, long long soft) {
  return FormatTimeLimit(hard) + ", " + FormatTimeLimit(soft);
}

string FormatByteLimits(long long hard, long long soft) {
  return FormatByteLimit(hard) + ", " + FormatByteLimit(soft);
}

// With a hard limit of 100, a soft limit of 500 or -1 becomes 100 and one of 50 stays. Under an
// unlimited hard limit the soft value is returned as it came, even if negative.
long long AdjustSoftLimit64(long long hard, long long soft) {
  bool hardUnlimited = hard < 0 || hard == LLONG_MAX;
  bool softUnlimited = soft < 0 || soft == LLONG_MAX;
  if (hardUnlimited) return soft;
  if (softUnlimited || soft > hard) return hard;
  return soft;
}

// The same rule, but here INT_MAX marks unlimited. A 64-bit limit must not be narrowed into this
// one, as LLONG_MAX would lose its meaning.
int AdjustSoftLimit32(int hard, int soft) {
  bool hardUnlimited = hard < 0 || hard == INT_MAX;
  bool softUnlimited = soft < 0 || soft == INT_MAX;
  if (hardUnlimited) return soft;
  if (softUnlimited || soft > hard) return hard;
  return soft;
}

ScaledNumber::ScaledNumber(long long value, const char* unit) : value_(value), unit_(unit) {}

string ScaledNumber::format(int kind) const {
  if (kind != 0) {
    string text = string::format("%lld", value_);
    if (!unit_.empty()) text.appendf(" %s", unit_.c_str());
    return text;
  }
  // Only the exact unit "B" scales by 1024: 1536 gives "1.50 KB", while -2500 without a unit gives
  // "-2.50 K".
  unsigned long long base = unit_ == "B" ? 1024 : 1000;
  bool negative = value_ < 0;
  unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value_) : static_cast<unsigned long long>(value_);
  int i = unitIndex(v, base);
  const char* sign = negative ? "-" : "";
  string text;
  if (i == 0) {
    text = string::format("%s%llu", sign, v);
  } else {
    text = string::format("%s%.2f", sign, static_cast<double>(v) / static_cast<double>(power(base, i)));
  }
  // A small number without a unit gets no suffix, which avoids a trailing space.
  if (i > 0 || !unit_.empty()) text.appendf(" %s%s", kPrefixes[i], unit_.c_str());
  return text;
}
