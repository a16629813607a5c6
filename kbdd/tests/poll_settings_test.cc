// The keyboard daemon's command line and polling values.
#include <gtest/gtest.h>

#include <vector>

#include "kbdd/command_line.h"
#include "kbdd/poll_settings.h"

namespace {

TEST(KbddCommandLine, Options) {
  struct Case {
    std::vector<const char*> args;
    bool ok;
    bool foreground;
    const char* core;
    const char* comm;
  } const kCases[] = {
      {{"-f", "-c", "/comm"}, true, true, "", "/comm"},
      {{"-f", "-C", "/core", "-c", "/comm"}, true, true, "/core", "/comm"},
      {{"-f", "-c"}, false, false, "", ""},
      {{"-C", ""}, false, false, "", ""},
      {{"-d"}, false, false, "", ""},
      {{"-v"}, false, false, "", ""},
      {{"extra"}, false, false, "", ""},
  };
  for (const Case& c : kCases) {
    // As in a real argv, the program's name comes first. The casts are needed because the parser
    // takes char**, while the table holds literals.
    std::vector<char*> argv = {const_cast<char*>("Vandl_kbdd")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    SCOPED_TRACE(argv.size() > 1 ? argv[1] : "");
    kbdd::KbddOptions o;
    std::string why = kbdd::parseCommandLine(static_cast<int>(argv.size()), argv.data(), o);
    EXPECT_EQ(why.empty(), c.ok) << why;
    // For a refused command line only the refusal is checked; the options may be partly filled in,
    // so their values are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(o.foreground, c.foreground);
    EXPECT_EQ(o.coreDir, c.core);
    EXPECT_EQ(o.comm, c.comm);
  }
}

// The frequency limit shows at 2147483, which is 2147483000 ms and fits an int, while 2147484
// would be 2147484000 ms, above 2147483647. The poll count has no such limit and is refused first
// at 2147483648.
TEST(KbddPollSettings, OnlyWholeNumbersOfOneOrMore) {
  struct Case {
    const char* text;
    int frequency;  // -1: refused
    int polls;      // -1: refused
  } const kCases[] = {
      {"1", 1, 1},
      {" 3 ", 3, 3},
      {"+7", 7, 7},
      {"2147483", 2147483, 2147483},
      {"2147484", -1, 2147484},
      {"99999999", -1, 99999999},
      {"2147483647", -1, 2147483647},
      {"2147483648", -1, -1},
      {"0", -1, -1},
      {"-3", -1, -1},
      {"abc", -1, -1},
      {"5s", -1, -1},
      {"1.5", -1, -1},
      {"", -1, -1},
      {"-", -1, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Starting from -1, the table's mark for a refusal, lets the comparisons below also prove that
    // a refused text leaves the output untouched.
    int f = -1, p = -1;
    EXPECT_EQ(kbdd::parsePollingFrequency(c.text, &f), c.frequency >= 0);
    EXPECT_EQ(f, c.frequency);
    EXPECT_EQ(kbdd::parsePollsPerUpdate(c.text, &p), c.polls >= 0);
    EXPECT_EQ(p, c.polls);
  }
}

}  // namespace
