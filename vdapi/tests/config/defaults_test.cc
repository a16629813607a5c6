// The defaults table: value forms, patterned keys, and that the
// configuration page documents every key.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "vdapi/config/defaults.h"

namespace {

// Checks the table of configuration keys: which values a key's form accepts, whether the table's
// own defaults pass the same check, and which names count as known. findKeyDefault gives a key's
// entry, and checkKeyForm returns an empty text when the value fits it. isKnownKey also accepts
// names made from a pattern. No configuration is read, so no fixture is needed.
TEST(DefaultsTest, ValueForms) {
  struct Case {
    const char* key;
    const char* value;
    bool ok;
  };
  // An integer must fit as well as parse: 99999999999 is all digits but is refused for its size.
  // ACCT takes words parted by blanks, so "A_ON,A_DETAIL" is one unknown word.
  const Case kCases[] = {
      {"SCHEDD_STREAM_PORT", "9700", true},   {"SCHEDD_STREAM_PORT", "-1", true},
      {"SCHEDD_STREAM_PORT", "97x", false},   {"SCHEDD_STREAM_PORT", "99999999999", false},
      {"TIMER_SCALE", "1000", true},          {"TIMER_SCALE", "0", false},
      {"START_DAEMONS", "No", true},          {"START_DAEMONS", "maybe", false},
      {"SECURITY_MECHANISM", "tqsec", true},  {"SECURITY_MECHANISM", "none ", true},
      {"SECURITY_MECHANISM", "SSL", false},   {"ACCT", "A_ON A_DETAIL", true},
      {"ACCT", "", true},                     {"ACCT", "A_ON,A_DETAIL", false},
      {"SCHEDULER_TYPE", "BACKFILL", true},   {"POLLING_FREQUENCY", "often", true},  // its reader checks it
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    const vd::KeyDefault* d = vd::findKeyDefault(c.key);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(vd::checkKeyForm(*d, c.value).empty(), c.ok);
  }
}

TEST(DefaultsTest, EveryDefaultFitsItsFormAndIsDocumented) {
  std::ifstream in(std::string(VD_SOURCE_DIR) + "/docs/configuration.md");
  std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(doc.empty());
  int count = 0;
  const vd::KeyDefault* table = vd::keyDefaults(&count);
  // With an empty table the loop below would pass without checking anything.
  ASSERT_GT(count, 0);
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(table[i].key);
    // A key may have no default, shown by a null value; it must still be documented.
    if (table[i].value) {
      EXPECT_TRUE(vd::checkKeyForm(table[i], table[i].value).empty());
    }
    // The backquotes make the match exact, so a mention of SCHEDD_LOG does not count for LOG.
    EXPECT_NE(doc.find(std::string("`") + table[i].key + "`"), std::string::npos);
  }
}

TEST(DefaultsTest, PatternedKeys) {
  struct Case {
    const char* key;
    bool known;
  };
  // Case does not matter, and a class key needs a name between its brackets: START_CLASS[short] is
  // known, START_CLASS[] is not.
  const Case kCases[] = {{"schedd_log", true},          {"MAX_STARTD_LOG", true}, {"TRUNC_MASTER_LOG_ON_OPEN", true},
                         {"KBDD_DEBUG", true},          {"START_CLASS[short]", true}, {"START_CLASS[]", false},
                         {"PREEMPT_CLASS[long]", true}, {"FROBNICATE", false},    {"", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(vd::isKnownKey(c.key), c.known);
  }
}

}  // namespace
