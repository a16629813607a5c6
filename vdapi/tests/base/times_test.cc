/*
 * Pins the text form of a time, and the reading of a typed date and time, against fixed epoch
 * values. Both work in local time, which depends on the process-wide TZ, so the fixture sets UTC
 * around each test and a test of another zone switches inside its body. parseDateTime takes the
 * current time as an argument, which keeps its defaults for a missing day or year repeatable.
 */
#include "vdapi/base/times.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Every case runs under a fixed time zone, whatever the machine's.
class Times : public ::testing::Test {
 protected:
  void SetUp() override { useZone("UTC"); }
  void TearDown() override { useZone("UTC"); }
  static void useZone(const char* zone) {
    setenv("TZ", zone, 1);
    // POSIX lets localtime_r skip rereading TZ, so the new zone is sure to count only after this
    // call.
    tzset();
  }
};

const time_t kNow = 1710072000;  // 2024-03-10 12:00:00 UTC

TEST_F(Times, NlsTimeGolden) {
  struct Case {
    long time;
    const char* text;
  };
  const Case kCases[] = {
      {0, "Thu Jan  1 00:00:00 1970"},
      {1710057900, "Sun Mar 10 08:05:00 2024"},
      {1735171140, "Wed Dec 25 23:59:00 2024"},
      {-1, "Wed Dec 31 23:59:59 1969"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.time);
    char buf[kNlsTimeSize];
    EXPECT_EQ(NLS_Time_r(buf, c.time), buf);
    EXPECT_STREQ(buf, c.text);
  }
  useZone("EST5");
  char buf[kNlsTimeSize];
  EXPECT_STREQ(NLS_Time_r(buf, 0), "Wed Dec 31 19:00:00 1969");
}

TEST_F(Times, NlsTimeStaysInItsBound) {
  // A year of five digits fills the buffer exactly.
  char buf[kNlsTimeSize + 8];
  // The filler shows any write past the bound: the text below takes 25 characters and its null,
  // and the byte after them must still be 'Z'.
  memset(buf, 'Z', sizeof buf);
  NLS_Time_r(buf, 253402300800L);  // 10000-01-01
  EXPECT_STREQ(buf, "Sat Jan  1 00:00:00 10000");
  EXPECT_EQ(buf[kNlsTimeSize], 'Z');
  // The year of this second does not fit the int in struct tm, so there is no date to print.
  NLS_Time_r(buf, 0x7fffffffffffffffL);
  EXPECT_STREQ(buf, "UNKNOWN");
}

TEST_F(Times, DateTimeForms) {
  struct Case {
    const char* text;
    long result;
  };
  // Two-digit years turn over between 68 and 69: "68" is 2068, "69" is 1969. As -1 reports a
  // refusal, times before 1970 are refused as well.
  const Case kCases[] = {
      {"08:05", 1710057900},  // today, even when already past
      {"8:05", 1710057900},
      {"  08:05  ", 1710057900},
      {"12/25 23:59", 1735171140},  // this year
      {"01/02/25 03:04", 1735787040},
      {"1/2/2025 3:04", 1735787040},
      {"07/04/99 00:00", 931046400},
      {"01/01/68 00:00", 3092601600},
      {"02/29/2024 10:00", 1709200800},
      {"01/01/1970 00:00", 0},
      {"12/25   23:59", 1735171140},
      // Refused.
      {"", -1},
      {nullptr, -1},
      {"24:00", -1},
      {"12:60", -1},
      {"12:5", -1},
      {"1205", -1},
      {"13/01 10:00", -1},
      {"00/01 10:00", -1},
      {"02/30 10:00", -1},
      {"02/29/2023 10:00", -1},
      {"01/01/202 10:00", -1},
      {"01/01/20245 10:00", -1},
      {"12/31/69 23:59", -1},  // before the epoch
      {"12/25", -1},
      {"12/25 23:59 x", -1},
      {"10:00 12/25", -1},
      {"12-25 10:00", -1},
      {"a2:00", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(vd::parseDateTime(c.text, kNow), c.result);
  }
}

TEST_F(Times, DateTimeIsLocalTime) {
  useZone("EST5");
  // EST5 lies five hours behind UTC, so local midnight is 05:00 UTC.
  EXPECT_EQ(vd::parseDateTime("01/01/2024 00:00", kNow), 1704067200 + 5 * 3600);
  EXPECT_EQ(vd::parseDateTime("07:00", kNow), 1710072000);  // 12:00 UTC is 07:00 here
}

TEST_F(Times, CvtUsesTheCurrentDay) {
  time_t before = time(nullptr);
  long t = cvt_dateTime_to_utc("00:00", "vdmkres");
  time_t after = time(nullptr);
  // Midnight of today lies within the last day before the call.
  EXPECT_LE(t, after);
  // Midnight is at most 86400 seconds back; the other 3600 are slack.
  EXPECT_GT(t, before - 86400 - 3600);
  EXPECT_EQ(cvt_dateTime_to_utc("bad", "vdmkres"), -1);
}

}  // namespace
