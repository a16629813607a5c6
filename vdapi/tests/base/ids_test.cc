/*
 * Checks how typed job step ids and reservation ids are read, completed with a full host name, and
 * shortened to a listing's width. The inner parsers take the home host and the name completer as
 * arguments, so the tables have fixed results on any machine. The outer forms, ConvertToProcId and
 * formFullRid, are compared with the local host name instead. A host returned in a PROC_ID belongs
 * to the caller, who releases it with free.
 */
#include "vdapi/base/ids.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vdapi/base/hosts.h"

namespace {

// The host for ids typed without one. It differs from node1.example.com, so a row shows whether
// its host was typed or filled in.
const char kHome[] = "home.example.com";

// Stands in for the resolver: short names join example.com.
string& completeInExample(string& name) { return vd::completeHostName(name, "example.com"); }

TEST(Ids, ProcIdForms) {
  struct Case {
    const char* text;
    int ok;
    int cluster;
    int proc;
    const char* host;
  };
  // Numbers are taken from the end: "42.3" is cluster 42, proc 3, not a host named 42. A proc of
  // -1 means none was typed. Cluster 0 is refused while proc 0 is valid, and 2147483647 is the
  // largest cluster accepted.
  const Case kCases[] = {
      {"node1.example.com.42.0", 1, 42, 0, "node1.example.com"},
      {"node1.example.com.42", 1, 42, -1, "node1.example.com"},
      {"node1.42.3", 1, 42, 3, "node1.example.com"},
      {"Node1.42", 1, 42, -1, "node1.example.com"},
      {"42.3", 1, 42, 3, kHome},
      {"42", 1, 42, -1, kHome},
      {"007.0", 1, 7, 0, kHome},
      {"node1.2147483647.0", 1, 2147483647, 0, "node1.example.com"},
      // Refused.
      {"", 0, 0, 0, nullptr},
      {"0", 0, 0, 0, nullptr},
      {"node1.0", 0, 0, 0, nullptr},
      {"node1.0.1", 0, 0, 0, nullptr},
      {"node1.42.", 0, 0, 0, nullptr},
      {"node1.42.x", 0, 0, 0, nullptr},
      {"node1.42.-1", 0, 0, 0, nullptr},
      {"node1", 0, 0, 0, nullptr},
      {".42", 0, 0, 0, nullptr},
      {".42.0", 0, 0, 0, nullptr},
      {"node1..42.0", 0, 0, 0, nullptr},
      {"no de.42.0", 0, 0, 0, nullptr},
      {"node;rm.42.0", 0, 0, 0, nullptr},
      {"node1.2147483648.0", 0, 0, 0, nullptr},
      {" 42", 0, 0, 0, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // No row expects -5, so after a refusal it shows that the cluster was left alone, as the null
    // does for the host.
    PROC_ID id = {-5, -5, nullptr};
    ASSERT_EQ(vd::parseProcId(c.text, kHome, completeInExample, &id), c.ok);
    if (!c.ok) {
      EXPECT_EQ(id.cluster, -5);
      EXPECT_EQ(id.host, nullptr);
      continue;
    }
    EXPECT_EQ(id.cluster, c.cluster);
    EXPECT_EQ(id.proc, c.proc);
    EXPECT_STREQ(id.host, c.host);
    free(id.host);
  }
  PROC_ID id;
  EXPECT_EQ(ConvertToProcId(nullptr, &id), 0);
}

TEST(Ids, ConvertToProcIdDefaultsToThisMachine) {
  PROC_ID id = {0, 0, nullptr};
  ASSERT_EQ(ConvertToProcId("12.1", &id), 1);
  EXPECT_STREQ(id.host, vd::localFullHostName().c_str());
  // The host must be freed before id is used again, because the next conversion puts another
  // pointer in its place.
  free(id.host);
  ASSERT_EQ(ConvertToProcId("Node9.Example.Org.12", &id), 1);
  EXPECT_STREQ(id.host, "node9.example.org");
  EXPECT_EQ(id.proc, -1);
  free(id.host);
}

TEST(Ids, CompleteReservationIds) {
  struct Case {
    const char* typed;
    int rc;
    const char* full;
  };
  // The full form is host, number and "r", written back into the string that was passed. The "r"
  // may be left out, and leading zeros go: "0012" becomes 12. A refused id returns -1 and keeps
  // its text as typed, including a number of 0 or one too large for an int.
  const Case kCases[] = {
      {"node1.example.com.12.r", 0, "node1.example.com.12.r"},
      {"node1.12.r", 0, "node1.example.com.12.r"},
      {"node1.12", 0, "node1.example.com.12.r"},
      {"12.r", 0, "home.example.com.12.r"},
      {"12", 0, "home.example.com.12.r"},
      {"0012", 0, "home.example.com.12.r"},
      {"", -1, ""},
      {"r", -1, "r"},
      {".r", -1, ".r"},
      {"0.r", -1, "0.r"},
      {"node1.r", -1, "node1.r"},
      {"node1.12.x", -1, "node1.12.x"},
      {".12.r", -1, ".12.r"},
      {"node1..12.r", -1, "node1..12.r"},
      {"node1.99999999999.r", -1, "node1.99999999999.r"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.typed);
    string rid(c.typed);
    EXPECT_EQ(vd::completeRid(rid, kHome, completeInExample), c.rc);
    EXPECT_STREQ(rid.c_str(), c.full);
  }
  string typed("12");
  ASSERT_EQ(formFullRid(typed), 0);
  EXPECT_EQ(std::string(typed.c_str()), std::string(vd::localFullHostName().c_str()) + ".12.r");
}

TEST(Ids, TruncReservationIds) {
  struct Case {
    const char* id;
    int width;
    const char* result;
  };
  // Shortening goes in steps: drop the domain, then cut the host and mark the cut with "-",
  // keeping the number whole. At width 14 the tail ".123456789.r" takes 12, which leaves "a-". At
  // width 13 only the mark would fit, so the whole text is cut to 12 characters plus "-".
  const Case kCases[] = {
      {"node1.example.com.12.r", 24, "node1.example.com.12.r"},  // fits
      {"node1.example.com.12.r", 22, "node1.example.com.12.r"},  // exactly
      {"node1.example.com.12.r", 21, "node1.12.r"},              // domain goes first
      {"averyveryverylonghostname.example.com.12345.r", 24, "averyveryverylo-.12345.r"},
      {"abcdefgh.123456789.r", 14, "a-.123456789.r"},  // one host character left
      {"abcdefgh.123456789.r", 13, "abcdefgh.123-"},   // not even that: plain cut
      {"not a reservation id at all", 10, "not a res-"},
      {"node1.example.com.12.r", 0, "node1.example.com.12.r"},
      {"node1.example.com.12.r", 1, "-"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.id) + " / " + std::to_string(c.width));
    char buf[128];
    snprintf(buf, sizeof buf, "%s", c.id);
    EXPECT_STREQ(trunc_reservation_id(buf, c.width), c.result);
    // Width 0 means no limit, so the length is checked only for positive widths. It is measured in
    // buf, which shows that the cut was made in place.
    if (c.width > 0) {
      EXPECT_LE(strlen(buf), static_cast<size_t>(c.width));
    }
  }
}

}  // namespace
