// Reservations: ids, state names, end time, who may use one, the history
// bytes and the copy.
#include <gtest/gtest.h>

#include <cstring>

#include "vdapi/model/reservation.h"

namespace {

// States 0 to 5 have names of their own; 6 and -1 both give "UNDEFINED" and "U", so a number
// outside the known range still yields a printable text.
TEST(Reservation, StateNamesAndAbbreviations) {
  const struct {
    int state;
    const char* name;
    const char* abbreviation;
  } kCases[] = {{0, "WAITING", "W"}, {1, "SETUP", "S"},    {2, "ACTIVE", "A"},    {3, "ACTIVE_SHARED", "AS"},
                {4, "CANCEL", "CA"}, {5, "COMPLETE", "C"}, {6, "UNDEFINED", "U"}, {-1, "UNDEFINED", "U"}};
  for (const auto& c : kCases) {
    EXPECT_STREQ(reservation_state_string(c.state), c.name) << c.state;
    EXPECT_STREQ(reservation_state_abbreviation(c.state), c.abbreviation) << c.state;
  }
}

// A bare number gets the given host and the ".r" ending, so "12" becomes
// "node1.test.example.12.r"; an id that names its host keeps it. Refused input gives -1 and stays
// as typed.
TEST(Reservation, FormFullRidCompletesOrRefuses) {
  const struct {
    const char* typed;
    int rc;
    const char* full;
  } kCases[] = {
      {"12", 0, "node1.test.example.12.r"},
      {"12.r", 0, "node1.test.example.12.r"},
      {"node2.12", 0, "node2.12.r"},
      {"node2.lab.example.7.r", 0, "node2.lab.example.7.r"},
      {"", -1, ""},
      {"node2", -1, "node2"},
      {"node2.x7.r", -1, "node2.x7.r"},
      {".r", -1, ".r"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.typed);
    string id(c.typed);
    EXPECT_EQ(formFullRid(id, string("node1.test.example")), c.rc);
    EXPECT_STREQ(id.c_str(), c.full);
  }
}

TEST(Reservation, EndTimeUseCopyAndHistory) {
  Reservation r;
  r.createRid(string("node1"), 3);
  EXPECT_STREQ(r.id().c_str(), "node1.3.r");
  r.setStartTime(1000);
  r.setDuration(30);
  // The duration counts in minutes and the times in seconds: 1000 + 30 * 60 is 2800.
  EXPECT_EQ(r.endTime(), 1000 + 30 * 60);
  r.owner() = "alice";
  r.users().insert(string("bob"));
  r.groups().insert(string("physics"));
  const struct {
    const char* user;
    const char* group;
    bool may;
  } kUse[] = {{"alice", "", true}, {"bob", "", true}, {"carol", "physics", true}, {"carol", "chem", false},
              {"carol", "", false}};
  // Being the owner, a listed user or a member of a listed group is enough by itself: carol gets
  // in through "physics" but not through "chem".
  for (const auto& u : kUse) EXPECT_EQ(r.canUse(string(u.user), string(u.group)), u.may) << u.user;

  Reservation copy(r);
  EXPECT_STREQ(copy.id().c_str(), "node1.3.r");
  EXPECT_EQ(copy.users().size(), 1);
  EXPECT_EQ(copy.display_ref(), 0);

  r.modifiedBy() = "ad\tmin,x";  // separators inside a text become blanks
  r.nodes().insert(string("node1"));
  r.nodes().insert(string("node2"));
  string history;
  r.getHistory(history);
  EXPECT_EQ(history[history.length() - 1], '\n');
  Reservation back;
  // The line is read back and written again; equal texts show that nothing written is lost on
  // reading.
  ASSERT_TRUE(back.readHistory(history.c_str()));
  string again;
  back.getHistory(again);
  EXPECT_STREQ(again.c_str(), history.c_str());
  EXPECT_STREQ(back.modifiedBy().c_str(), "ad min x");
  EXPECT_EQ(back.nodes().size(), 2);
  EXPECT_EQ(back.endTime(), r.endTime());
  // A line that ends after two fields is refused, as is an empty one.
  EXPECT_FALSE(back.readHistory("node1.3.r\t1000"));
  EXPECT_FALSE(back.readHistory(""));
  EXPECT_NE(r.to_string().find("node1.3.r"), -1);
}

}  // namespace

TEST(Reservation, IdsOrderByHostThenNumber) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"node1.9.r", "node1.10.r", -1},  // by number, not by text
      {"node1.10.r", "node1.10.r", 0},
      {"node2.1.r", "node1.99.r", 1},
      {"a.b.c.7.r", "a.b.c.12.r", -1},
      {"node1", "node1.3.r", 0},  // not an id: its text against the host; then unparsed first
  };
  for (const Case& c : cases) {
    int got = reservation_id_compare(string(c.a), string(c.b));
    int sign = got < 0 ? -1 : (got > 0 ? 1 : 0);
    // A 0 expected for two different texts marks the row whose first text is no id. There the
    // result must be negative, placing "node1" before "node1.3.r"; 0 itself is expected only for
    // equal texts.
    if (c.sign == 0 && strcmp(c.a, c.b) != 0) {
      EXPECT_LT(got, 0) << c.a << " " << c.b;
    } else {
      EXPECT_EQ(sign, c.sign) << c.a << " " << c.b;
    }
  }
}
