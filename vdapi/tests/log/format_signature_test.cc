/*
 * Reduces a printf format to one letter per argument, so that two formats, such as a message and
 * its translation, can be compared for reading the same arguments. The tests cover the letters and
 * the refused formats, then the comparison.
 */
#include "vdapi/log/format_signature.h"

#include <gtest/gtest.h>

namespace {

// Letters follow argument numbers, not text order: "%2$s %1$d %2$s" gives "is". A * width or
// precision takes an int of its own, and a number that is skipped shows as "-", as in "--s". %hhd
// counts as int, since varargs promote it.
TEST(FormatSignature, ArgumentTypesInArgumentOrder) {
  struct Case {
    const char* fmt;
    bool ok;
    const char* sig;
  };
  const Case kCases[] = {
      {"no conversions, 100%% sure\n", true, ""},
      {"%s %d %c %u %x", true, "siiii"},
      {"%ld %lld %zu %jd %td %hhd %Lf %g %p %ls %lc", true, "lqzjtiFfpSC"},
      {"%-16s|%05.2f|%+d|%'d", true, "sfii"},
      {"%*d %.*s", true, "iiis"},
      {"%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", true, "sssssi"},
      {"%2$s %1$d %2$s", true, "is"},
      {"%3$s", true, "--s"},
      {"%1$*2$d", true, "ii"},
      {"%m and %%", true, ""},
      {"%n", false, ""},
      {"%1$s %d", false, ""},       // positional and plain mixed
      {"%1$s %1$d", false, ""},     // one argument, two types
      {"%0$s", false, ""},
      {"%y", false, ""},
      {"%hs", false, ""},
      {"trailing %", false, ""},
      {"%5", false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fmt);
    std::string sig;
    EXPECT_EQ(vd::formatSignature(c.fmt, &sig), c.ok);
    if (c.ok) {
      EXPECT_EQ(sig, c.sig);
    }
  }
}

// A format that is refused matches nothing, not even itself, as the %n row shows.
TEST(FormatSignature, SameSignature) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case kCases[] = {
      {"%1$s: 3861-010 Unable to allocate memory.\n", "%1$s: 3861-010 Kein Speicher.\n", true},
      {"%1$s: %2$s\n", "%2$s %1$s", true},
      {"%1$s: %2$s\n", "%1$s: %2$c\n", false},  // a string read as a char
      {"%d items\n", "%s items\n", false},      // an int read as a string
      {"%d", "%d %d", false},
      {"%n", "%n", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(vd::sameSignature(c.a, c.b), c.same);
  }
}

}  // namespace
