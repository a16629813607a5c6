/*
 * Checks how host names are completed with a domain, how the domain is cut off again, and how the
 * same cut works on step ids that end in numbers. Where the domain is passed in, tables pin the
 * exact results. Where the machine's own domain is used, the answer differs from one machine to
 * another, so the tests compare the functions with each other instead.
 */
#include "vdapi/base/hosts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Hosts, CompleteHostName) {
  struct Case {
    const char* typed;
    const char* domain;
    const char* machine;
  };
  // A name with a dot inside keeps its own domain, and a dot at the end only closes the name:
  // "node1." still counts as short and gets example.com. Results are in lower case. An address and
  // an empty name gain nothing.
  const Case kCases[] = {
      {"node1", "example.com", "node1.example.com"},
      {"Node1", "example.com", "node1.example.com"},
      {"NODE1.Other.Org", "example.com", "node1.other.org"},
      {"node1.", "example.com", "node1.example.com"},
      {"node1.other.org.", "example.com", "node1.other.org"},
      {"node1", "", "node1"},
      {"node1", nullptr, "node1"},
      {"", "example.com", ""},
      {"10.0.0.7", "example.com", "10.0.0.7"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.typed);
    string name(c.typed);
    EXPECT_STREQ(vd::completeHostName(name, c.domain).c_str(), c.machine);
  }
}

TEST(Hosts, TrimDomain) {
  struct Case {
    const char* name;
    int flag;
    const char* result;
  };
  // Flag 1 cuts at the first dot whatever the domain is. Flag 0 removes only the given domain,
  // ignoring case, so node1.sub.example.com keeps "node1.sub". A name that is nothing but the
  // domain stays, since no host would be left.
  const Case kCases[] = {
      {"node1.example.com", 1, "node1"},
      {"node1.other.org", 1, "node1"},
      {"node1", 1, "node1"},
      {"node1.example.com", 0, "node1"},
      {"node1.EXAMPLE.com", 0, "node1"},
      {"node1.other.org", 0, "node1.other.org"},
      {"node1.sub.example.com", 0, "node1.sub"},
      {"badexample.com", 0, "badexample.com"},  // not a whole label
      {".example.com", 0, ".example.com"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " flag " + std::to_string(c.flag));
    // The rows point at string literals, which must not be written to, so the function gets a copy
    // in a writable buffer.
    char buf[64];
    snprintf(buf, sizeof buf, "%s", c.name);
    EXPECT_STREQ(vd::trimDomain(buf, c.flag, "example.com"), c.result);
  }
  EXPECT_EQ(trim_domain(nullptr, 1), nullptr);
}

TEST(Hosts, ChopDomainOfStepIds) {
  struct Case {
    const char* id;
    const char* result;
  };
  // The host is shortened only when the last two parts are both numbers: a.b.c.d.7.12 keeps "a"
  // and "7.12". In node1.example.com.42 the part before 42 is "com", so the text is left whole.
  const Case kCases[] = {
      {"node1.example.com.42.0", "node1.42.0"},
      {"node1.42.0", "node1.42.0"},
      {"a.b.c.d.7.12", "a.7.12"},
      {"42.0", "42.0"},
      {".42.0", ".42.0"},
      {"node1.example.com.42", "node1.example.com.42"},  // no step number
      {"node1.example.com.x.0", "node1.example.com.x.0"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    char buf[64];
    snprintf(buf, sizeof buf, "%s", c.id);
    EXPECT_STREQ(chop_domain(buf), c.result);
  }
}

TEST(Hosts, LocalDomainIsConsistent) {
  char domain[64];
  int n = getDomain(domain, sizeof domain);
  ASSERT_GE(n, 0);
  EXPECT_EQ(static_cast<size_t>(n), strlen(domain));

  // The bound is kept: one byte holds only the terminator.
  char one[1] = {'X'};
  // The result is the full length of the domain even when the buffer can't hold it, so a caller
  // can tell that the text was cut.
  EXPECT_EQ(getDomain(one, 1), n);
  EXPECT_EQ(one[0], '\0');
  EXPECT_EQ(getDomain(nullptr, 64), -1);

  string shortName("somehost");
  adjustHostName(shortName);
  // On a machine without a domain n is 0, and the short name must then stay as it is, with no dot
  // added.
  std::string expected = n > 0 ? std::string("somehost.") + domain : "somehost";
  EXPECT_EQ(shortName.c_str(), expected);
}

TEST(Hosts, FullNamesWithADotAskNoResolver) {
  string name("Node7.Example.ORG.");
  EXPECT_STREQ(formFullHostname(name).c_str(), "node7.example.org");
  const string& self = vd::localFullHostName();
  EXPECT_FALSE(self.empty());
}

}  // namespace
