// Golden names: these texts reach logs, listings and command messages.
#include "vdapi/base/names.h"

#include <gtest/gtest.h>

namespace {

TEST(Names, StepStates) {
  // The position in the table is the state code. "Idle" stands at both 0 and 15, so a name can't
  // be turned back into a single code.
  const char* const kNames[] = {
      "Idle",      "Pending",         "Starting",         "Running",   "Complete Pending", "Reject Pending",
      "Remove Pending", "Vacate Pending", "Completed",     "Rejected",  "Removed",          "Vacated",
      "Canceled",  "Not Run",         "Terminated",       "Idle",      "Submission Error", "User Hold",
      "Deferred",  "Not Queued",      "Preempted",        "Preempt Pending", "Resume Pending",
  };
  // The loop below counts to a literal 23. A shorter table would make it read past the end, and a
  // longer one would leave names unchecked.
  static_assert(sizeof kNames / sizeof kNames[0] == 23);
  for (int state = 0; state < 23; ++state) {
    SCOPED_TRACE(state);
    EXPECT_STREQ(vd::stepStateName(state), kNames[state]);
  }
  EXPECT_STREQ(vd::stepStateName(23), "Unknown");
  EXPECT_STREQ(vd::stepStateName(-1), "Unknown");
}

TEST(Names, MachineStatuses) {
  struct Case {
    int code;
    const char* name;
  };
  // These codes are not the step states above: 4 is "Running" here but "Complete Pending" there.
  // Code 6 lies inside the range yet has no name, so a range check alone isn't enough to choose
  // one.
  const Case kCases[] = {
      {0, "Idle"},     {1, "Pending"},       {2, "Ready"},     {3, "Starting"},     {4, "Running"},
      {5, "Suspended"}, {8, "Remove Sent"},  {10, "Vacate Sent"}, {11, "Complete"},  {12, "Rejected"},
      {13, "Removed"}, {14, "Vacated"},      {15, "Vacating"}, {16, "System Removed"}, {18, "Preempted"},
      {6, "Unknown"},  {19, "Unknown"},      {-1, "Unknown"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(vd::machineStatusName(c.code), c.name);
  }
}

TEST(Names, ReservationCodes) {
  struct Case {
    int code;
    const char* text;
  };
  // Codes run from 0 downwards. -19 is one past the last known code and 1 is on the wrong side of
  // zero, so both give the fallback text.
  const Case kCases[] = {
      {0, "VD_RES_OK"},          {-5, "VD_RES_NO_REPLY"},   {-8, "VD_RES_CM_NO_REPLY"},
      {-9, "VD_RES_NO_RID"},     {-18, "VD_RES_BAD_CHANGE"}, {-19, "VD_RES_UNKNOWN"},
      {1, "VD_RES_UNKNOWN"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(reservation_rc(c.code), c.text);
  }
  // Every code from 0 to -18 has a name of its own.
  for (int code = 0; code >= -18; --code) {
    SCOPED_TRACE(code);
    // This only rules out the fallback text; the exact spelling is pinned for the codes in the
    // table above.
    EXPECT_STRNE(reservation_rc(code), "VD_RES_UNKNOWN");
  }
}

TEST(Names, TypeCodes) {
  EXPECT_STREQ(type_to_string(17), "Context");
  // 29 and 30 are neighbours with different names, so a table shifted by one entry would fail
  // here.
  EXPECT_STREQ(type_to_string(29), "IntegerElement");
  EXPECT_STREQ(type_to_string(30), "Job");
  EXPECT_STREQ(type_to_string(50), "Step");
  EXPECT_STREQ(type_to_string(100), "Reservation");
  EXPECT_STREQ(type_to_string(-3), "Unknown");
}

TEST(Names, PreemptMethods) {
  struct Case {
    const char* word;
    int code;
    const char* name;
  };
  // The two-letter word is what gets parsed, in either case as "UH" shows, and the name is what
  // gets printed.
  const Case kCases[] = {
      {"su", 0, "suspend"}, {"vc", 1, "vacate"},      {"rm", 2, "remove"},
      {"sh", 3, "system hold"}, {"UH", 4, "user hold"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(preemptMethodEnum(c.word), c.code);
    EXPECT_STREQ(enum_to_string(static_cast<vd::PreemptMethod>(c.code)), c.name);
  }
  // The printed names are not accepted as input: "suspend" is refused although code 0 prints it.
  // Only the sign of the result is checked, so callers should test for a negative value, not a
  // particular one.
  for (const char* bad : {"suspend", "s", "", "-m", "xx"}) {
    SCOPED_TRACE(bad);
    EXPECT_LT(preemptMethodEnum(bad), 0);
  }
  EXPECT_LT(preemptMethodEnum(nullptr), 0);
  // 9 is no known method, and the call must still give a text that can be printed.
  EXPECT_STREQ(enum_to_string(static_cast<vd::PreemptMethod>(9)), "unknown");
}

}  // namespace
