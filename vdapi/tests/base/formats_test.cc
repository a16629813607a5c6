// Golden texts: every row is a text that reaches a listing, a log or a mail.
// A change here changes what users read.
#include "vdapi/base/formats.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace {

// One row pairs a value with the exact text it must give. The same struct serves byte counts and
// seconds, and long long lets a row hold LLONG_MAX as well as negative values.
struct Golden {
  long long value;
  const char* text;
};

TEST(Formats, ByteCounts) {
  // Once a unit is reached this form prints three decimals, even for whole amounts: 1536 / 1024
  // gives "1.500 kb". LLONG_MAX is one less than 8 times 2^60, so it rounds up to "8.000 eb". A
  // negative count has no size and reads "undefined".
  const Golden kForm2[] = {
      {0, "0 b"},
      {1023, "1023 b"},
      {1024, "1.000 kb"},
      {1536, "1.500 kb"},
      {1073741824LL, "1.000 gb"},
      {5368709120LL, "5.000 gb"},
      {1099511627776LL, "1.000 tb"},
      {LLONG_MAX, "8.000 eb"},
      {-1, "undefined"},
  };
  for (const Golden& g : kForm2) {
    SCOPED_TRACE(g.value);
    EXPECT_STREQ(AbbreviatedByteFormat2(g.value).c_str(), g.text);
  }
  // This form drops the decimals of a whole amount and otherwise prints two: 1048576 is "1 mb",
  // while 1572864 / 1048576 = 1.5 gives "1.50 mb".
  const Golden kForm3[] = {
      {0, "0 b"},
      {512, "512 b"},
      {1048576, "1 mb"},
      {1572864, "1.50 mb"},
      {2147483648LL, "2 gb"},
      {1610612736LL, "1.50 gb"},
      {-5, "undefined"},
  };
  for (const Golden& g : kForm3) {
    SCOPED_TRACE(g.value);
    EXPECT_STREQ(AbbreviatedByteFormat3(g.value).c_str(), g.text);
  }
}

TEST(Formats, Durations) {
  // A day count and a plus sign appear from 86400 seconds on. 273906 is 3 days (259200) plus 14706
  // seconds, which is 4 h, 5 min and 6 s. A negative time is formatted by its magnitude with the
  // sign in front.
  const Golden kCases[] = {
      {0, "00:00:00"},
      {59, "00:00:59"},
      {3723, "01:02:03"},
      {86399, "23:59:59"},
      {86400, "1+00:00:00"},
      {273906, "3+04:05:06"},
      {2147483646, "24855+03:14:06"},
      {-61, "-00:01:01"},
  };
  for (const Golden& g : kCases) {
    SCOPED_TRACE(g.value);
    EXPECT_STREQ(AbbreviatedTimeFormat(g.value).c_str(), g.text);
  }
  // LLONG_MIN has no positive counterpart in long long, so it can't simply be negated like -61
  // above. The row asks only for some text, not for a particular one.
  EXPECT_FALSE(AbbreviatedTimeFormat(LLONG_MIN).empty());

  struct Real {
    double seconds;
    const char* text;
  };
  // Fractions are dropped, not rounded: 65.9 gives 00:01:05. NaN, infinity and 1e300 fit no
  // integer type, and C++ leaves such a conversion undefined, so they must be caught before it.
  const Real kReal[] = {
      {65.9, "00:01:05"}, {0.000001, "00:00:00"}, {90061.5, "1+01:01:01"},
      {NAN, "undefined"}, {INFINITY, "undefined"}, {1e300, "undefined"},
  };
  for (const Real& r : kReal) {
    SCOPED_TRACE(r.seconds);
    EXPECT_STREQ(format_time(r.seconds).c_str(), r.text);
  }
}

TEST(Formats, Limits) {
  // -1, INT_MAX and LLONG_MAX each mean no limit, while INT_MAX - 1 is still a real time. Only 1
  // takes the singular "second"; 0 takes the plural.
  const Golden kTime[] = {
      {-1, "unlimited"},
      {2147483647LL, "unlimited"},
      {LLONG_MAX, "unlimited"},
      {0, "00:00:00 (0 seconds)"},
      {1, "00:00:01 (1 second)"},
      {3600, "01:00:00 (3600 seconds)"},
      {2147483646LL, "24855+03:14:06 (2147483646 seconds)"},
  };
  for (const Golden& g : kTime) {
    SCOPED_TRACE(g.value);
    EXPECT_STREQ(FormatTimeLimit(g.value).c_str(), g.text);
  }
  // Here -1 means "unlimited", although the same value given to the byte count formats above reads
  // "undefined".
  const Golden kBytes[] = {
      {-1, "unlimited"},
      {LLONG_MAX, "unlimited"},
      {0, "0 b (0 bytes)"},
      {1, "1 b (1 byte)"},
      {1073741824LL, "1.000 gb (1073741824 bytes)"},
  };
  for (const Golden& g : kBytes) {
    SCOPED_TRACE(g.value);
    EXPECT_STREQ(FormatByteLimit(g.value).c_str(), g.text);
  }
  EXPECT_STREQ(FormatTimeLimits(3600, -1).c_str(), "01:00:00 (3600 seconds), unlimited");
  EXPECT_STREQ(FormatByteLimits(-1, 1024).c_str(), "unlimited, 1.000 kb (1024 bytes)");
}

TEST(Formats, SoftLimitNeverAboveHard) {
  struct Case {
    long long hard, soft, shown;
  };
  // A hard limit of -1 or LLONG_MAX caps nothing, so the soft limit passes through. Under a finite
  // hard limit, an unlimited or larger soft limit becomes the hard one. Zero is a real limit: hard
  // 0 with soft 10 shows 0.
  const Case kCases[] = {
      {-1, 100, 100},       {-1, -1, -1},          {100, -1, 100}, {100, 200, 100},
      {100, 50, 50},        {LLONG_MAX, 5, 5},     {100, LLONG_MAX, 100}, {0, 10, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.hard) + "/" + std::to_string(c.soft));
    EXPECT_EQ(AdjustSoftLimit64(c.hard, c.soft), c.shown);
  }
  // In the 32-bit form INT_MAX stands for no limit, as LLONG_MAX does above.
  EXPECT_EQ(AdjustSoftLimit32(-1, 7), 7);
  EXPECT_EQ(AdjustSoftLimit32(60, INT_MAX), 60);
  EXPECT_EQ(AdjustSoftLimit32(60, 90), 60);
  EXPECT_EQ(AdjustSoftLimit32(INT_MAX, 90), 90);
  EXPECT_EQ(AdjustSoftLimit32(60, 30), 30);
}

TEST(Formats, ScaledNumbers) {
  struct Case {
    long long value;
    const char* unit;
    int kind;
    const char* text;
  };
  // Kind 0 scales and kind 1 prints the number in full. The unit also picks the step: with "B",
  // 1536 / 1024 is "1.50 KB", but with no unit 1500000 / 1000000 is "1.50 M", where steps of 1024
  // would give 1.43.
  const Case kCases[] = {
      {512, "B", 0, "512 B"},
      {1536, "B", 0, "1.50 KB"},
      {10737418240LL, "B", 0, "10.00 GB"},
      {-2048, "B", 0, "-2.00 KB"},
      {512, "", 0, "512"},
      {1500000, "", 0, "1.50 M"},
      {10737418240LL, "B", 1, "10737418240 B"},
      {7, "", 1, "7"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(ScaledNumber(c.value, c.unit).format(c.kind).c_str(), c.text);
  }
}

}  // namespace
