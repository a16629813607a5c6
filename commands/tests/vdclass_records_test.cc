// vdclass's standard line and its quote removal in process, as tables:
// the cuts of names and descriptions, the CPU values around the edges of
// "undefined" and "unlimited", the slot clamps, and comments in and out of
// quotes (one long enough to grow the buffer).
#include <gtest/gtest.h>
#include <limits.h>

#include <string>

#include "commands/vdclass/class_listing.h"

namespace {

// The line as its format lays it out, from the column texts.
std::string row(const std::string& name, const std::string& jobCpu, const std::string& cpu, const std::string& free,
                const std::string& max, const std::string& description) {
  // The precisions cut a column's text without leaving a mark, so an expected name must already
  // carry its closing dash. The description has no precision: 59 characters of columns and blanks
  // plus 256 of description stay well inside the 1024 bytes.
  char buf[1024];
  snprintf(buf, sizeof buf, "%-15.15s %14.14s %14.14s %5.5s %5.5s  %s", name.c_str(), jobCpu.c_str(), cpu.c_str(),
           free.c_str(), max.c_str(), description.c_str());
  return buf;
}

// A 16-character name keeps 14 characters and a dash, and a 257-character description keeps 255
// and a dash. The CPU value 273906 is 3 days (259200) plus 14706 seconds, shown as 3+04:05:06;
// below one day the day part is left off, as 3723 gives 01:02:03. Slots below 0 show 0, those
// above 9999 show 9999+.
TEST(VdclassRecords, FormatClassShortRecordCutsClampsAndNamesTheLimits) {
  const std::string d256(256, 'd');
  const std::string d257 = d256 + "e";
  const struct {
    const char* what;
    const char* name;
    long long jobCpu, cpu;
    int free, max;
    std::string description;
    std::string expected;
  } kCases[] = {
      {"15-character name", "fifteen_chars_x", 0, 3723, 1, 2, "d",
       row("fifteen_chars_x", "00:00:00", "01:02:03", "1", "2", "d")},
      {"16-character name", "sixteen_chars_xy", 0, 0, 0, 0, "", row("sixteen_chars_-", "00:00:00", "00:00:00", "0", "0", "")},
      {"17-character name", "overnight_batches", 0, 0, 0, 0, "",
       row("overnight_batc-", "00:00:00", "00:00:00", "0", "0", "")},
      {"null name and description", nullptr, 0, 0, 0, 0, "", row("", "00:00:00", "00:00:00", "0", "0", "")},
      {"256-character description", "a", 0, 0, 0, 0, d256, row("a", "00:00:00", "00:00:00", "0", "0", d256)},
      {"257-character description", "a", 0, 0, 0, 0, d257,
       row("a", "00:00:00", "00:00:00", "0", "0", d256.substr(0, 255) + "-")},
      {"-1 undefined", "a", -1, -1, 0, 0, "", row("a", "undefined", "undefined", "0", "0", "")},
      {"below the top", "a", 2147483646, 273906, 0, 0, "",
       row("a", "24855+03:14:06", "3+04:05:06", "0", "0", "")},
      {"2147483647 unlimited", "a", 2147483647, LLONG_MAX, 0, 0, "", row("a", "unlimited", "unlimited", "0", "0", "")},
      {"negative slots", "a", 0, 0, -5, -1, "", row("a", "00:00:00", "00:00:00", "0", "0", "")},
      {"9999 slots", "a", 0, 0, 9999, 9999, "", row("a", "00:00:00", "00:00:00", "9999", "9999", "")},
      {"10000 slots", "a", 0, 0, 10000, 12000, "", row("a", "00:00:00", "00:00:00", "9999+", "9999+", "")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // A std::string cannot hold a null pointer, so this case is told by its label. Changing the
    // label in one place alone would quietly test an empty description instead, as both expect the
    // same line.
    const char* description = c.what == std::string("null name and description") ? nullptr : c.description.c_str();
    EXPECT_EQ(std::string(vdclass::FormatClassShortRecord(c.name, c.jobCpu, c.cpu, c.free, c.max, description).c_str()),
              c.expected);
  }
}

// The rows run in order: a short text follows the 600-character one, so characters left over from
// it would show. An opening quote goes even without a closing one, while a closing quote stays
// when the text does not open with one.
TEST(VdclassRecords, RemoveQuotesTakesOffTheSurroundingQuotesOnly) {
  const std::string longText(600, 'x');
  const struct {
    const char* what;
    std::string in;
    bool null;
    std::string expected;
  } kCases[] = {
      {"null", "", true, ""},
      {"unquoted", "Short jobs", false, "Short jobs"},
      {"quoted", "\"Short jobs\"", false, "Short jobs"},
      {"opening quote only", "\"open", false, "open"},
      {"quote inside", "say \"hi\"", false, "say \"hi\""},
      {"a lone quote", "\"", false, ""},
      {"two quotes", "\"\"", false, ""},
      {"short after long", "\"a\"", false, "a"},
      {"long quoted, growing the buffer", "\"" + longText + "\"", false, longText},
      {"short again", "\"b", false, "b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(std::string(vdclass::RemoveQuotes(c.null ? nullptr : c.in.c_str())), c.expected);
  }
}

// The array ends at its null pointer, so an array holding nothing else gives the same empty text
// as a null array.
TEST(VdclassRecords, AListTextHasABlankAfterEveryEntry) {
  char a[] = "vdtest1", b[] = "vdtest2";
  char* two[] = {a, b, nullptr};
  char* none[] = {nullptr};
  EXPECT_EQ(vdclass::strings_to_string(two), "vdtest1 vdtest2 ");
  EXPECT_EQ(vdclass::strings_to_string(none), "");
  EXPECT_EQ(vdclass::strings_to_string(nullptr), "");
}

}  // namespace
