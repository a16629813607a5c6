// The machine daemon's options.
#include <gtest/gtest.h>

#include <vector>

#include "startd/command_line.h"

namespace {

// Each row is a command line without its program name. The refused ones cover an unknown option,
// an option lacking its value, an empty value and a stray word.
TEST(StartdCommandLine, Options) {
  struct Case {
    std::vector<const char*> args;
    bool ok;
    bool foreground, drained, version;
    const char* core;
    const char* comm;
  } const kCases[] = {
      {{"-f", "-c", "/comm"}, true, true, false, false, "", "/comm"},
      {{"-f", "-d", "-C", "/core", "-c", "/comm"}, true, true, true, false, "/core", "/comm"},
      {{"-v"}, true, false, false, true, "", ""},
      {{"-x"}, false, false, false, false, "", ""},
      {{"-f", "-c"}, false, false, false, false, "", ""},
      {{"-C", ""}, false, false, false, false, "", ""},
      {{"extra"}, false, false, false, false, "", ""},
  };
  for (const Case& c : kCases) {
    // The program name fills argv[0], so {"-f", "-c"} is passed with a count of 3. No null pointer
    // ends the array: the count alone bounds it.
    std::vector<char*> argv = {const_cast<char*>("Vandl_startd")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    SCOPED_TRACE(argv.size() > 1 ? argv[1] : "");
    startd::StartdOptions o;
    std::string why = startd::parseCommandLine(static_cast<int>(argv.size()), argv.data(), o);
    EXPECT_EQ(why.empty(), c.ok) << why;
    // After a refusal the options are not compared, so a partly filled result is acceptable.
    if (!c.ok) continue;
    EXPECT_EQ(o.foreground, c.foreground);
    EXPECT_EQ(o.drained, c.drained);
    EXPECT_EQ(o.version, c.version);
    EXPECT_EQ(o.coreDir, c.core);
    EXPECT_EQ(o.comm, c.comm);
  }
}

}  // namespace
