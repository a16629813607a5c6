// Texts of amounts, durations and limits as the listings, logs and mails
// show them. Every text is chosen here once (docs/text-formats.md has the
// table); all functions are pure and thread-safe.
//
// Byte units step by 1024 and are written "b", "kb", "mb", "gb", "tb", "pb",
// "eb". A duration is "hh:mm:ss", with "d+" in front from one day on.
// A limit is unlimited when it is negative (the system's "no limit", -1)
// or at the top of its type; time limits are also unlimited from
// 2147483647 seconds on, the top of a 32-bit limit, so that a limit
// narrowed with i64toi32 still reads unlimited.
#ifndef VDAPI_BASE_FORMATS_H
#define VDAPI_BASE_FORMATS_H

#include "vdapi/base/vd_string.h"

// "512 b", "1.500 kb", "2.000 gb": three decimals from 1 kb on.
// A negative count gives "undefined".
string AbbreviatedByteFormat2(long long bytes);

// The compact form: "512 b", "2 gb", "1.50 gb" (whole numbers without
// decimals, else two). A negative count gives "undefined".
string AbbreviatedByteFormat3(long long bytes);

// "00:00:59", "01:02:03", "3+04:05:06"; a negative duration gets a "-".
string AbbreviatedTimeFormat(long long seconds);

// The whole seconds of a CPU or wall time (the fraction dropped) as
// AbbreviatedTimeFormat writes them; "undefined" for a value that is not a
// finite number.
string format_time(double seconds);

// "unlimited", or the duration and the exact count:
// "01:00:00 (3600 seconds)", "00:00:01 (1 second)".
string FormatTimeLimit(long long seconds);

// "unlimited", or AbbreviatedByteFormat2 and the exact count:
// "1.000 gb (1073741824 bytes)".
string FormatByteLimit(long long bytes);

// A hard and a soft limit on one line: "<hard>, <soft>".
string FormatTimeLimits(long long hard, long long soft);
string FormatByteLimits(long long hard, long long soft);

// The soft limit to show beside a hard one: never above the hard limit
// (an unlimited soft limit under a set hard limit is the hard limit).
long long AdjustSoftLimit64(long long hard, long long soft);
int AdjustSoftLimit32(int hard, int soft);

// A count with a unit label, shown scaled for people. The label "B" scales
// by 1024 (file-system bytes), any other label or none by 1000 (inodes).
class ScaledNumber {
 public:
  explicit ScaledNumber(long long value, const char* unit = "");

  // kind 0: "512 B", "10.00 GB", "1.50 M", "512" (two decimals once scaled;
  // the prefix and label follow one blank). Any other kind: the exact count
  // and the label, "10737418240 B".
  string format(int kind = 0) const;

 private:
  long long value_;
  string unit_;
};

namespace vd {

// The unlimited tests behind the limit texts.
bool isUnlimitedTime(long long seconds);
bool isUnlimitedBytes(long long bytes);

}  // namespace vd

#endif
