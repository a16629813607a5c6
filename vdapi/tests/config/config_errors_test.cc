// Malformed configuration and administration files are refused with
// "file:line: text", and nothing of the configuration in use changes.
#include <gtest/gtest.h>

#include <string>

#include "vdapi/config/configuration.h"
#include "vdapi/tests/config/config_test_support.h"

namespace {

// Gives the configuration reader one malformed file at a time and checks the error it throws.
// configFor writes the files of a case, and refusalOf turns the thrown VdError into text that is
// compared with the expected file, line and wording. A good configuration is installed first and
// its SPOOL is read back after each refusal, so a reader that installed part of a bad file would
// be caught. The last two tests cover an administration file and a hosts file that cannot be used.
struct Case {
  const char* name;
  const char* config;  // lines after HOSTS_FILE, HOSTNAME and ADMIN_FILE
  const char* admin;   // the administration file
  const char* file;    // the file the error names: "Vandl_config" or "Vandl_admin"
  int line;
  const char* mentions;
};

const char kMachine[] = "node1: type = machine\n";

const Case kCases[] = {
    {"undefined key", "LOG = $(UNDEFINED)/log\n", kMachine, "Vandl_config", 4, "$(UNDEFINED) is not defined"},
    {"unterminated $(", "LOG = $(SPOOL\n", kMachine, "Vandl_config", 4, "without a closing"},
    {"continuation at end of file", "SPOOL = /a \\\n", kMachine, "Vandl_config", 4, "continuation at the end"},
    {"not a key line", "just words\n", kMachine, "Vandl_config", 4, "not a KEY = value line"},
    {"bad key name", "9KEY = x\n", kMachine, "Vandl_config", 4, "not a KEY = value line"},
    {"integer key", "SCHEDD_STREAM_PORT = many\n", kMachine, "Vandl_config", 4, "not an integer"},
    {"boolean key", "START_DAEMONS = sometimes\n", kMachine, "Vandl_config", 4, "not one of true"},
    {"choice key", "SECURITY_MECHANISM = KERBEROS\n", kMachine, "Vandl_config", 4, "not one of NONE DCE TQSEC"},
    {"timer scale", "TIMER_SCALE = 0\n", kMachine, "Vandl_config", 4, "1 or more"},
    {"accounting word", "ACCT = A_ON A_SOMETIMES\n", kMachine, "Vandl_config", 4, "A_SOMETIMES"},
    {"bind address", "BIND_ADDRESS = nowhere.invalid\n", kMachine, "Vandl_config", 4, "no address is known"},
    {"start class pairs", "START_CLASS[short] = short\n", kMachine, "Vandl_config", 4, "pairs"},
    {"bad stanza type", "", "node1: type = printer\n", "Vandl_admin", 1, "unknown stanza type"},
    {"label without type", "", "node1:\n", "Vandl_admin", 1, "type = machine"},
    {"pair before label", "", "max = 1\nnode1: type = machine\n", "Vandl_admin", 1, "before the first stanza"},
    {"neither label nor pair", "", "node1: type = machine\n  what is this\n", "Vandl_admin", 2, "neither"},
    {"duplicate label", "", "short: type = class\n\nshort: type = class\n", "Vandl_admin", 3, "duplicate class"},
    {"stanza value form", "", "c1: type = cluster\n  local = maybe\n", "Vandl_admin", 2, "local is not one"},
    {"pool numbers", "", "node1: type = machine\n  pool_list = 1 two\n", "Vandl_admin", 2, "pool_list"},
    {"admin continuation", "", "node1: type = machine\n  feature = a \\\n", "Vandl_admin", 2, "continuation"},
    {"two local clusters", "",
     "a: type = cluster\n  local = true\nb: type = cluster\n  local = true\n", "Vandl_admin", 4, "second cluster"},
};

class ConfigErrorTest : public vd_test::ConfigDir {
 protected:
  // The text of the error config(path) throws; "" when it throws none.
  static std::string refusalOf(const std::string& path) {
    try {
      config(path.c_str(), 0);
    } catch (VdError* e) {
      // The handler owns the thrown error, so the text is copied out before the delete.
      std::string text = e->text();
      delete e;
      return text;
    }
    return "";
  }
};

TEST_F(ConfigErrorTest, MalformedLinesAreRefusedWithFileAndLine) {
  std::string good = configFor(kMachine, "SPOOL = /in/use\n");
  ASSERT_EQ(config(good.c_str(), 0), 0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // This overwrites the files that `good` was read from, so the /in/use found below can only
    // come from the configuration in memory.
    std::string text = refusalOf(configFor(c.admin, c.config));
    ASSERT_NE(text, "");
    std::string where = dir_ + "/" + c.file + ":" + std::to_string(c.line) + ": ";
    // Searching backwards from position 0 can match only at the start, so the text has to begin
    // with the file and line.
    EXPECT_EQ(text.rfind(where, 0), 0u) << text;
    EXPECT_NE(text.find(c.mentions), std::string::npos) << text;
    // Printed as it stands, the text ends its line.
    EXPECT_EQ(text.back(), '\n') << text;
    EXPECT_STREQ(param("SPOOL").c_str(), "/in/use");
  }
}

TEST_F(ConfigErrorTest, AMissingAdministrationFileIsRefusedOnALineOfItsOwn) {
  std::string text = refusalOf(write("Vandl_config", "ADMIN_FILE = " + dir_ + "/no_such_admin\n"));
  EXPECT_EQ(text, "Cannot open administration file " + dir_ + "/no_such_admin: No such file or directory\n");
}

TEST_F(ConfigErrorTest, AnUnreadableHostsFileIsRefused) {
  std::string text = refusalOf(write("Vandl_config", "HOSTS_FILE = " + write("hosts", "not-an-address node9\n") + "\n"));
  EXPECT_EQ(text.rfind(dir_ + "/hosts:1: not a numeric address", 0), 0u) << text;
  // The refused file is not recorded as the hosts file in use.
  EXPECT_STREQ(vd::hostsFilePath().c_str(), "");
}

}  // namespace
