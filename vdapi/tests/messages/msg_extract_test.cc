// Runs the catalogue extractor on planted sources.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// A file that cannot be opened gives an empty string, so the check for no output holds whether
// out.msg is absent or empty.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One run of the extractor on files planted under src. The text in mentions is sought as one
// unbroken piece, so it also fixes the order of sets and numbers.
struct Case {
  const char* what;
  std::vector<std::pair<const char*, const char*>> files;
  const char* omit;       // omit.list content, null: none
  int status;             // exit status
  const char* mentions;   // in the catalogue when status 0, else in the error
  const char* absent;     // not in the catalogue (status 0 only)
};

// The first row joins adjacent literals, accepts a repeated identical text and passes over a
// number that is not literal. Signatures reduce conversions to type letters: %c counts as an int,
// so %1$s with %2$c gives si against ss. Listing 7 1 lifts that conflict and leaves out set 7,
// whose sole message it was. In set 56 number 52 fits, since 825 + 52 = 877, while number 1 needs
// 826 and is refused with 900. A bad omit list exits with 2, the other failures with 1.
const Case kCases[] = {
    {"collects catalogued calls, skipping comments and plain strings",
     {{"a.cc",
       "// dprintfx(0x83, 5, 1, \"in a comment\");\n"
       "const char* s = \"dprintfx(0x83, 5, 1, \\\"in a string\\\")\";\n"
       "void f() {\n"
       "  dprintfx(0x83, 5, 1, \"%1$s: hello\\n\", MyName);\n"
       "  dprintfToBuf(buf, 0x82, 5, 2, \"two \"\n      \"parts %d\\n\", 3);\n"
       "  dprintfx(D_ALWAYS, \"plain %d\\n\", 1);\n"
       "  catgets(catd, 40, 1, \"cat \\\"q\\\"\\tx\");\n"
       "  dprintfx(0x83, 5, number, \"number not literal\");\n"
       "}\n"},
      {"b.h", "  dprintfx(0x83, 5, 1, \"%1$s: hello\\n\", MyName);  // same text again\n"}},
     nullptr, 0,
     "$set 5\n1 \"%1$s: hello\\n\"\n2 \"two parts %d\\n\"\n$set 40\n1 \"cat \\\"q\\\"\\tx\"\n",
     "not literal"},
    {"two texts for one message",
     {{"a.cc", "dprintfx(0x83, 7, 1, \"%1$s: one\\n\", p);"}, {"b.cc", "dprintfx(0x83, 7, 1, \"%1$s: two\\n\", p);"}},
     nullptr, 1, "message 7, 1 has two texts:", nullptr},
    {"two signatures for one message",
     {{"a.cc", "dprintfx(0x83, 7, 1, \"%1$s: %2$s\\n\", p, s);"},
      {"b.cc", "dprintfx(0x83, 7, 1, \"%1$s: %2$c\\n\", p, c);"}},
     nullptr, 1, "different conversion signatures ('ss' and 'si')", nullptr},
    {"a listed pair stays out of the catalogue",
     {{"a.cc", "dprintfx(0x83, 7, 1, \"%1$s: %2$s\\n\", p, s); dprintfx(0x83, 8, 1, \"kept\");"},
      {"b.cc", "dprintfx(0x83, 7, 1, \"%1$s: %2$c\\n\", p, c);"}},
     "# comment\n7 1\n", 0, "$set 8\n1 \"kept\"\n", "$set 7"},
    {"a default that writes through an argument",
     {{"a.cc", "dprintfx(0x81, 3, 1, \"count%n\", &n);"}}, nullptr, 1, "not a sound format", nullptr},
    {"set 56 numbers carry 3867-(825 + n)",
     {{"a.cc", "dprintfToBuf(b, 0x82, 56, 52, \"%s3867-877 Good.\\n\", p); dprintfToBuf(b, 0x82, 56, 1, \"%s3867-900 Bad.\\n\", p);"}},
     nullptr, 1, "set 56 number 1 is 3867-826", nullptr},
    {"a literal set and number need a literal default",
     {{"a.cc", "dprintfx(0x83, 5, 3, fmt, x);"}}, nullptr, 1, "plain string literal", nullptr},
    {"a bad omit list", {{"a.cc", ""}}, "7 one\n", 2, "expected \"set number\"", nullptr},
};

TEST(MsgExtract, PlantedSources) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // mkdtemp writes the chosen name into its argument, so the template is a writable array made
    // anew for each case.
    char tmpl[] = "/tmp/vd-msg-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    ASSERT_EQ(system(("mkdir '" + dir + "/src'").c_str()), 0);
    // The temporary stream closes at the end of the statement, which puts the text into the file
    // before the extractor starts.
    for (const auto& [name, text] : c.files) std::ofstream(dir + "/src/" + name) << text;
    std::string cmd = std::string(VD_MSG_EXTRACT) + " -o '" + dir + "/out.msg'";
    if (c.omit) {
      std::ofstream(dir + "/omit.list") << c.omit;
      cmd += " -x '" + dir + "/omit.list'";
    }
    cmd += " '" + dir + "/src' 2> '" + dir + "/err'";
    int rc = system(cmd.c_str());
    // system() returns a wait status, so the exit code has a meaning only once a normal exit is
    // established.
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), c.status) << readAll(dir + "/err");
    if (c.status == 0) {
      std::string msg = readAll(dir + "/out.msg");
      EXPECT_NE(msg.find(c.mentions), std::string::npos) << msg;
      if (c.absent) {
        EXPECT_EQ(msg.find(c.absent), std::string::npos) << msg;
      }
    } else {
      std::string err = readAll(dir + "/err");
      EXPECT_NE(err.find(c.mentions), std::string::npos) << err;
      EXPECT_EQ(readAll(dir + "/out.msg"), "");  // nothing written on failure
    }
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
  }
}

}  // namespace
