// The resolver with a private hosts file: both directions, canonical names,
// nameCompare and the local binding.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <string>

#include "vdapi/net/resolver.h"
#include "vdapi/tests/config/config_test_support.h"

namespace {

// Checks name and address lookups against a small hosts table, and the process-wide settings that
// rest on it. SetUp loads the table with setHostsFile, and the resolver calls then answer from it.
// Calls that can refuse return a VdError for the caller to delete, or null on success, and a
// refused change leaves the earlier state in place. The table and the binding belong to the
// process and not to the fixture, so a test that changes them puts them back or leaves the table
// to the base class's TearDown.
class ResolverTest : public vd_test::ConfigDir {
 protected:
  void SetUp() override {
    ConfigDir::SetUp();
    VdError* err = vd::setHostsFile(write("hosts", vd_test::kHosts).c_str());
    ASSERT_EQ(err, nullptr) << err->text();
  }
};

TEST_F(ResolverTest, NamesAndAddressesBothWays) {
  struct Case {
    const char* name;
    const char* canonical;
    const char* address;
  };
  // Case and a final dot are ignored, and an alias leads to the first name of its entry: "NODE1."
  // and "node1.test.example" both give node1 at 127.0.0.11.
  const Case kCases[] = {
      {"node1", "node1", "127.0.0.11"},
      {"NODE1.", "node1", "127.0.0.11"},
      {"node1.test.example", "node1", "127.0.0.11"},
      {"node2", "node2", "127.0.0.12"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    string canonical;
    SimpleVector<string> addresses(0, 2);
    ASSERT_TRUE(vd::resolveName(c.name, &canonical, &addresses));
    EXPECT_STREQ(canonical.c_str(), c.canonical);
    ASSERT_EQ(addresses.size(), 1);
    EXPECT_STREQ(addresses[0].c_str(), c.address);
    string back;
    // The way back gives the canonical name, not the alias that was asked for.
    ASSERT_TRUE(vd::resolveAddress(c.address, &back));
    EXPECT_STREQ(back.c_str(), c.canonical);
  }
  string canonical;
  // A numeric address is accepted as a name and leads to its host. Null says that the addresses
  // are not wanted.
  ASSERT_TRUE(vd::resolveName("127.0.0.12", &canonical, nullptr));
  EXPECT_STREQ(canonical.c_str(), "node2");
  // A name that nothing resolves is no error here; it comes back in lower case without its final
  // dot.
  EXPECT_STREQ(vd::canonicalHostName("Unknown.Invalid.").c_str(), "unknown.invalid");
  EXPECT_FALSE(vd::resolveName("", nullptr, nullptr));
}

TEST_F(ResolverTest, NameCompare) {
  struct Case {
    const char* a;
    const char* b;
    int same;
  };
  // Names, aliases and addresses of one entry are equal. a.invalid has no entry, so it matches
  // A.INVALID by its spelling alone, whatever the case.
  const Case kCases[] = {
      {"node1", "NODE1", 1},
      {"node1", "node1.test.example", 1},  // an alias of one entry
      {"node1", "127.0.0.11", 1},
      {"node1", "node2", 0},
      {"node1", "", 0},
      {"a.invalid", "A.INVALID", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    // Only zero or not zero is compared, so the sign of the result is not relied on.
    EXPECT_EQ(vd::nameCompare(c.a, c.b) == 0, c.same == 1);
  }
  EXPECT_NE(vd::nameCompare(nullptr, "node1"), 0);
}

TEST_F(ResolverTest, LocalBinding) {
  ASSERT_EQ(vd::setLocalBinding("node2", nullptr), nullptr);
  string address;
  struct sockaddr_storage sa;
  socklen_t len = 0;
  ASSERT_TRUE(vd::localBindAddress(&address, &sa, &len));
  EXPECT_STREQ(address.c_str(), "127.0.0.12");
  EXPECT_EQ(sa.ss_family, AF_INET);
  // The length is that of the IPv4 address inside the storage, not of the whole sockaddr_storage.
  EXPECT_EQ(len, sizeof(struct sockaddr_in));
  ASSERT_EQ(vd::setLocalBinding("node2", "127.0.0.11"), nullptr);  // BIND_ADDRESS wins
  ASSERT_TRUE(vd::localBindAddress(&address, nullptr, nullptr));
  EXPECT_STREQ(address.c_str(), "127.0.0.11");
  VdError* err = vd::setLocalBinding(nullptr, "no-such-host.invalid");
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err->text()).find("BIND_ADDRESS"), std::string::npos);
  delete err;
  ASSERT_TRUE(vd::localBindAddress(&address, nullptr, nullptr));  // kept
  // Two nulls remove the binding, which also keeps it from reaching later tests.
  ASSERT_EQ(vd::setLocalBinding(nullptr, nullptr), nullptr);
  EXPECT_FALSE(vd::localBindAddress(&address, nullptr, nullptr));
}

// A program's own name must have an address; the refusal names the name
// and where it was looked for.
TEST_F(ResolverTest, OwnHostNameWithoutAnAddressIsNamed) {
  EXPECT_EQ(vd::checkOwnHostName("node1"), nullptr);
  EXPECT_EQ(vd::checkOwnHostName("127.0.0.12"), nullptr);
  // Copied now, because setHostsFile(nullptr) below forgets the path, and the end of each pass
  // needs it to load the table again.
  std::string hosts = vd::hostsFilePath().c_str();
  struct Case {
    const char* name;
    bool withHostsFile;
    const char* mentions;
  };
  const Case kCases[] = {
      {"nameless.invalid", true, "\"nameless.invalid\""},
      {"nameless.invalid", true, "HOSTS_FILE"},
      {"nameless.invalid", false, "no HOSTS_FILE"},
      {"", true, "\"\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.mentions);
    // Without a hosts file the refusal has to say so instead of naming a path. delete accepts the
    // null that a successful call returns.
    if (!c.withHostsFile) delete vd::setHostsFile(nullptr);
    VdError* e = vd::checkOwnHostName(c.name);
    ASSERT_NE(e, nullptr);
    std::string text = e->text();
    delete e;
    EXPECT_NE(text.find(c.mentions), std::string::npos) << text;
    EXPECT_NE(text.find("resolver"), std::string::npos) << text;
    if (c.withHostsFile) {
      EXPECT_NE(text.find(hosts), std::string::npos) << text;
    }
    // The text has no line end, unlike the errors that config throws, which close their own line.
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    ASSERT_EQ(vd::setHostsFile(hosts.c_str()), nullptr);
  }
}

// Given no name, this host's name is VANDL_HOSTNAME before the system's:
// a program without a configuration names its host as one with it does.
TEST_F(ResolverTest, OfficialNameTakesTheEnvironmentWhenGivenNone) {
  const char* saved = getenv("VANDL_HOSTNAME");
  // Copied because the changes to the environment below may invalidate the pointer from getenv;
  // after this, `saved` is only tested for null.
  std::string keep = saved ? saved : "";
  unsetenv("VANDL_HOSTNAME");
  std::string system = vd::officialHostName(nullptr).c_str();
  EXPECT_FALSE(system.empty());
  setenv("VANDL_HOSTNAME", "Node7.Example.", 1);
  EXPECT_STREQ(vd::officialHostName(nullptr).c_str(), "node7.example");
  EXPECT_STREQ(vd::officialHostName("").c_str(), "node7.example");
  EXPECT_STREQ(vd::officialHostName("node2").c_str(), "node2");  // a given name wins
  // A variable that is set but empty counts as not set, so the system's name is used.
  setenv("VANDL_HOSTNAME", "", 1);
  EXPECT_STREQ(vd::officialHostName(nullptr).c_str(), system.c_str());
  // `keep` is empty both for an empty variable and for a missing one, so `saved` decides whether
  // to set it again or to remove it.
  if (saved) {
    setenv("VANDL_HOSTNAME", keep.c_str(), 1);
  } else {
    unsetenv("VANDL_HOSTNAME");
  }
}

TEST_F(ResolverTest, MalformedHostsFilesKeepThePreviousTable) {
  struct Case {
    const char* text;
    const char* mentions;
  };
  const Case kCases[] = {
      {"127.0.0.1 ok\n300.1.1.1 node\n", ":2: not a numeric address"},
      {"127.0.0.13\n", ":1: address without a name"},
      {"127.0.0.13 bad/name\n", ":1: not a host name"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Written under another name, so the hosts file that SetUp loaded stays as it was.
    VdError* err = vd::setHostsFile(write("bad_hosts", c.text).c_str());
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err->text()).find(c.mentions), std::string::npos) << err->text();
    delete err;
    // Only the table from SetUp maps this alias to node1, so the answer shows that it is still in
    // use.
    EXPECT_STREQ(vd::canonicalHostName("node1.test.example").c_str(), "node1");
  }
}

}  // namespace
