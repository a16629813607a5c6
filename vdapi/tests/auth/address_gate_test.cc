// The verdict on a source address at accept: a machine of the cluster is
// admitted, a named host outside it refused (unless outside hosts are
// admitted), an address without a name refused; what only a name server
// could tell is undecided without asking one, and once asked elsewhere
// the answer is there for the next verdict.
#include "vdapi/auth/address_gate.h"

#include <gtest/gtest.h>

#include <string>

#include "vdapi/config/configuration.h"
#include "vdapi/net/system_lookup.h"
#include "vdapi/tests/config/config_test_support.h"

namespace {

class AddressGateTest : public vd_test::ConfigDir {
 protected:
  void SetUp() override {
    ConfigDir::SetUp();
    std::string text =
        "HOSTS_FILE = " + write("hosts", "127.32.0.11 node1\n127.32.0.12 node2\n127.32.0.14 node3\n") +
        "\nHOSTNAME = node1\nADMIN_FILE = " + write("Vandl_admin", "node1: type = machine\nnode2: type = machine\n") +
        "\n";
    ASSERT_EQ(config(write("Vandl_config", text).c_str(), 0), 0);
    vd::clearSystemLookups();
  }
};

TEST_F(AddressGateTest, EachAddressGetsItsVerdictFromTheHostsFileAlone) {
  struct Case {
    const char* address;
    bool admitOutside;
    vd::AddressVerdict verdict;
    const char* why;
  };
  const Case kCases[] = {
      {"127.32.0.12", false, vd::AddressVerdict::kAdmit, ""},
      {"127.32.0.14", false, vd::AddressVerdict::kRefuse, "127.32.0.14 is node3, no machine of the cluster"},
      {"127.32.0.14", true, vd::AddressVerdict::kAdmit, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.address) + (c.admitOutside ? " (outside admitted)" : ""));
    std::string why;
    EXPECT_EQ(vd::judgeAddress(c.address, c.admitOutside, false, &why), c.verdict);
    EXPECT_EQ(why, c.why);
  }
}

TEST_F(AddressGateTest, AnAddressOnlyANameServerKnowsIsUndecidedUntilItWasAsked) {
  const char* unknown = "127.32.0.99";
  std::string why;
  // Not asked at accept: undecided, and nothing is cached by the verdict.
  EXPECT_EQ(vd::judgeAddress(unknown, false, false, &why), vd::AddressVerdict::kUndecided);
  EXPECT_EQ(vd::judgeAddress(unknown, false, false, &why), vd::AddressVerdict::kUndecided);
  // Asked elsewhere (bounded), the answer is kept for the next verdict.
  EXPECT_EQ(vd::judgeAddress(unknown, false, true, &why), vd::AddressVerdict::kRefuse);
  EXPECT_EQ(why, "127.32.0.99 has no forward-confirmed name");
  why.clear();
  EXPECT_EQ(vd::judgeAddress(unknown, false, false, &why), vd::AddressVerdict::kRefuse);
  EXPECT_EQ(why, "127.32.0.99 has no forward-confirmed name");
}

}  // namespace
