// The proxy's command line: what it refuses (the usage lines on standard
// error, status 2, nothing on standard output), the version line, and the
// mode text the first process hands to the second.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schedd/userproxy/tests/proxy_fixture.h"

namespace {

using proxy_test::ProxyTest;

const char kUsage[] =
    "Usage: vduserproxy [-v] [-i|-f] [-d|-r|-w|-rw] \n"
    "This binary should only ever be invoked by the Vandl_schedd daemon.\n";

struct Refused {
  const char* what;
  std::vector<std::string> args;
};

TEST_F(ProxyTest, RefusedCommandLinesPrintTheUsageAndEndWith2) {
  const std::string longWord(1024, 'd');
  const Refused rows[] = {
      {"no argument", {}},
      {"-i then -f", {"-i", "-f"}},
      {"-f then -i", {"-f", "-i"}},
      {"-r then -w", {"-f", "-r", "-w"}},
      {"-w then -r", {"-f", "-w", "-r"}},
      {"-r and another third character", {"-f", "-rx"}},
      {"-d with -r", {"-f", "-d", "-r"}},
      {"-r with -d", {"-f", "-r", "-d"}},
      {"-w with -d", {"-f", "-w", "-d"}},
      {"-rw with -d", {"-f", "-d", "-rw"}},
      {"-p after -r", {"-f", "-r", "-p /w 5 node1 2"}},
      {"an unknown letter", {"-f", "-x"}},
      {"a lone dash", {"-f", "-"}},
      {"-p without a parse text", {"-p"}},
      {"a parse text of four words", {"-f", "-p /w 5 node1"}},
      {"a job number that is no number", {"-f", "-p /w five node1 2"}},
      {"a step count of 0", {"-f", "-p /w 5 node1 0"}},
      {"a negative step count", {"-f", "-p /w 5 node1 -2"}},
      {"a job number beyond an int", {"-f", "-p /w 4294967297 node1 2"}},
      {"a word of 1024 bytes", {"-f", "-p /" + longWord + " 5 node1 2"}},
  };
  for (const Refused& r : rows) {
    SCOPED_TRACE(r.what);
    vd_test::ProxyDriver d;
    ASSERT_EQ(d.start(program_, r.args), "");
    EXPECT_EQ(d.wait(60), 2);
    EXPECT_EQ(d.fromChildBytes(), "");
    EXPECT_EQ(d.errText(), kUsage);
  }
}

TEST_F(ProxyTest, TheVersionLineGoesToStandardOutputWithStatus0) {
  const std::vector<std::string> rows[] = {{"-v"}, {"-f", "-rw", "-v"}, {"-i", "-d", "-v", "-x"}};
  for (const std::vector<std::string>& args : rows) {
    vd_test::ProxyDriver d;
    ASSERT_EQ(d.start(program_, args), "");
    EXPECT_EQ(d.wait(60), 0);
    std::string out = d.fromChildBytes();
    EXPECT_EQ(out.rfind("vduserproxy      ", 0), 0u) << out;
    EXPECT_NE(out.find("  121\n"), std::string::npos) << out;
    EXPECT_EQ(d.errText(), "");
  }
}

struct Handed {
  const char* mode;
  const char* second;  // the mode text of the second process
};

// The second process logs the text it was given (D_MUSTER travels to it in
// VD_COMMAND_DEBUG); a single "-rw" word is accepted.
TEST_F(ProxyTest, TheSecondProcessGetsTheModeTextTheFirstWasGiven) {
  writeConfig("USERPROXY_DEBUG = D_MUSTER\n");
  const Handed rows[] = {
      {"-p /w 5 node1 2", "-p /w 5 node1 2"},
      {"-p /w 5 node1 2 -rw", "-p /w 5 node1 2 -rw"},
      {"-p /w 5 node1 2 -w", "-p /w 5 node1 2 -w"},
      {"-p /w 5 node1 2 other", "-p /w 5 node1 2"},
  };
  for (const Handed& h : rows) {
    SCOPED_TRACE(h.mode);
    vd_test::ProxyDriver d;
    ASSERT_EQ(ready(d, h.mode), "");
    d.closeInput();
    EXPECT_EQ(d.wait(60), 254);  // the command file never came: -2
    std::string err = d.errText();
    EXPECT_NE(err.find(std::string(" vduserproxy(-f) Received argv[2] ") + h.second + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" vduserproxy(-i) "), std::string::npos) << err;
  }
}

}  // namespace
