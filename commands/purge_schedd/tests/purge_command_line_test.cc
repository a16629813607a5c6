// The tool's command line and its administrator checks, as a program:
// what it prints, where, and with which status, before it sends anything.
#include <gtest/gtest.h>

#include <string>

#include "commands/purge_schedd/tests/purge_tool_fixture.h"

namespace purge_test {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The tool's standard error without the library's note on TIMER_SCALE,
// which every test configuration sets.
std::string errOf(const vd_test::CommandResult& r) { return withoutScaleNote(r.err); }

class PurgeCommandLineTest : public PurgeToolTest {};

// No scripted peer is started, so each of these runs has to end on its options alone. A missing
// host is an error, with usage on standard error and status 1; a bare -h prints usage on standard
// output with status 0, and -H wins even after a valid host.
TEST_F(PurgeCommandLineTest, OptionsPrintTheirTextsWithTheirStatuses) {
  ASSERT_EQ(makeCluster(10), "");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case kCases[] = {
      {{}, 1, "", "vdpurgeschedd: 3861-189 No schedd host was specified.\n" + std::string(kUsage)},
      {{"-?"}, 0, kUsage, ""},
      {{"-H"}, 0, kUsage, ""},
      {{"-x"}, 0, kUsage, ""},
      {{"-h"}, 0, kUsage, ""},
      {{"-h", "node2", "-H"}, 0, kUsage, ""},
  };
  for (const Case& c : kCases) {
    std::string words;
    for (const std::string& a : c.args) words += " " + a;
    SCOPED_TRACE("vdpurgeschedd" + words);
    vd_test::CommandResult r = purge(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(errOf(r), c.err);
  }
  vd_test::CommandResult v = purge({"-v"});
  EXPECT_EQ(v.status, 0);
  // The 17 characters are the 13 of the tool's name and four spaces; the rest of the line is left
  // open except for its ending.
  EXPECT_EQ(v.out.compare(0, 17, "vdpurgeschedd    "), 0) << v.out;
  EXPECT_TRUE(contains(v.out, "  121\n")) << v.out;
  EXPECT_EQ(errOf(v), "");
}

TEST_F(PurgeCommandLineTest, TheLastHostGivenIsTheOnePurged) {
  ASSERT_EQ(makeCluster(10), "");
  vd_test::VdPeerProcess* cm = centralManager(machines(), "");
  ASSERT_NE(cm, nullptr);
  vd_test::CommandResult r = purge({"-h", "node3", "-h", "node2"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Naming node2 shows that the second -h replaced node3 rather than adding to it.
  EXPECT_EQ(errOf(r), "No jobs were found that were scheduled from node2.\n");
  EXPECT_EQ(r.out, "");
  // One job query (31) in all: the replaced host causes no query of its own.
  std::vector<std::string> asked = received(*cm, 31);
  ASSERT_EQ(asked.size(), 1u);
}

TEST_F(PurgeCommandLineTest, OnlyAnAdministratorNamedInTheListMayPurge) {
  ASSERT_EQ(makeCluster(10), "");
  vd_test::VdPeerProcess* cm = centralManager(machines(), "");
  ASSERT_NE(cm, nullptr);
  // Test user 0 is not in the fixture's VANDL_ADMIN, which lists root and test user 1.
  vd_test::CommandResult user = purge({"-h", "node2"}, 0);
  EXPECT_EQ(user.status, 16);
  EXPECT_EQ(errOf(user), "vdpurgeschedd: 3861-025 Only the Vandrel administrator is permitted to issue this command.\n");
  EXPECT_EQ(user.out, "");
  // The administrator who is no root is admitted.
  vd_test::CommandResult admin = purge({"-h", "node2"}, 1);
  EXPECT_EQ(admin.status, 0) << admin.out << admin.err;
  // Both runs share this central manager, so a count of one means the refused user's run sent no
  // job query.
  EXPECT_EQ(received(*cm, 31).size(), 1u);
}

TEST_F(PurgeCommandLineTest, AnEmptyAdministratorListAdmitsNobody) {
  ASSERT_EQ(makeCluster(10, "VANDL_ADMIN =\n"), "");
  // The default arguments run the tool as root, so the empty list shuts out root as well.
  vd_test::CommandResult r = purge();
  EXPECT_EQ(r.status, 16);
  EXPECT_EQ(errOf(r),
            "vdpurgeschedd: 3861-007 VANDL_ADMIN not specified in configuration file!\n"
            "No administrator commands are permitted.\n");
}

TEST_F(PurgeCommandLineTest, UnderDceNobodyIsAnAdministrator) {
  ASSERT_EQ(makeCluster(10, "SECURITY_MECHANISM = DCE\n"), "");
  // Test user 1 is on the administrator list and passes in the test above, so the refusal here
  // comes from the DCE setting. The text is the same but the status is 1, not 16.
  vd_test::CommandResult r = purge({"-h", "node2"}, 1);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(errOf(r), "vdpurgeschedd: 3861-025 Only the Vandrel administrator is permitted to issue this command.\n");
}

}  // namespace
}  // namespace purge_test
