// The option phase of vdcancel, vdhold, vdprio, vdfavoruser and
// vdfavorjob as real processes on machine 1 of a test cluster whose
// daemons do not run: every row ends before a request is sent, or with
// "not sent" once the central manager cannot be reached. Each row runs as
// root, as vdtest1 or as a uid without a password entry, once without and
// once with the built catalogue: the bytes agree. The long help of each
// command is a golden file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/tests/command_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"

namespace {

using vd_test::CommandResult;
using vd_test::CommandSpec;

enum Who { kRoot, kUser1, kNoEntry };

struct Row {
  std::vector<std::string> args;
  std::string out;
  int status;
  Who who = kRoot;
  std::vector<std::string> env = {};
  bool outStartsSo = false;  // `out` is the start of the output (a reason of munge's follows)
};

std::string versionLine(const std::string& name) {
  std::string padded = name + std::string(name.size() < 16 ? 16 - name.size() : 0, ' ');
  return padded + " " + VD_EXPECT_RELEASE + "  " + VD_EXPECT_TAG + "  " + VD_EXPECT_DATE + "  " +
         VD_EXPECT_PLATFORM + "  121\n";
}

const std::string kCancelUsage =
    "vdcancel: Usage: vdcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] "
    "[-h <hostlist>] [<joblist>] }\n";
const std::string kHoldUsage =
    "vdhold: Usage: vdhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] [-h <hostlist>] "
    "[<joblist>] }\n";
const std::string kPrioUsage =
    "vdprio: Usage: vdprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p <priority>] "
    "<joblist> }\n";
const std::string kFavorUserUsage = "vdfavoruser: Usage: vdfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n";
const std::string kFavorJobUsage = "vdfavorjob: Usage: vdfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n";

std::string nonAscii(const std::string& program) {
  return program +
         ": 3861-297 The arguments of this command contain characters not in the ASCII character set. Exiting.\n";
}
std::string noConfiguration(const std::string& program) {
  return program + ": 3861-023 Could not obtain configuration data.\n";
}
std::string notAdministrator(const std::string& program) {
  return program + ": 3861-025 Only the Vandrel administrator is permitted to issue this command.\n";
}
std::string badId(const std::string& program, const std::string& word) {
  return program + ": 3861-232 The format of character string specified \"" + word +
         "\" is not valid for a Vandrel job or job step.\n";
}
std::string noCluster(const std::string& program) {
  return program + ": 3861-284 The cluster must be provided for -X for this command.\n";
}
std::string reserved(const std::string& program, const std::string& word) {
  return program + ": The reserved word \"" + word + "\" is not a valid value for -X for this command.\n";
}

const std::string kCancelNotSent = "vdcancel: 3861-283 Cancel command has not been sent to the central manager.\n";
const std::string kHoldNotSent = "vdhold: 3861-231 Hold command has not been sent to the central manager.\n";
const std::string kPrioNotSent = "vdprio: 3861-243 Priority command has not been sent to the central manager.\n";
const std::string kFavorUserNotSent =
    "vdfavoruser: 3861-225 Favoruser command has not been sent to the central manager.\n";
const std::string kFavorJobNotSent =
    "vdfavorjob: 3861-220 Favorjob command has not been sent to the central manager.\n";

class JobControlOptionsTest : public vd_test::TestUsersTest {
 protected:
  void SetUp() override {
    TestUsersTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(cluster_.ok()) << cluster_.why();
  }

  static vd_test::ClusterOptions options() {
    vd_test::ClusterOptions o = vd_test::ClusterOptions::of(1);
    o.config_extra = "VANDL_ADMIN = root\nCONNECT_TIMEOUT = 2\nSTREAM_TIMEOUT = 5\n";
    return o;
  }

  // The library's reason when no central manager answers on node1.
  static std::string unreachable() {
    return "Cannot reach node1: cannot connect to node1 port 9614: Connection refused.\n";
  }

  std::string missingConfig() const { return "VANDL_CONFIG=" + cluster_.dir() + "/missing"; }

  CommandResult runOnce(const std::string& program, const Row& row, bool catalogue) {
    CommandSpec s;
    if (row.who == kUser1) s = vd_test::asTestUser(0, row.args);
    if (row.who == kNoEntry) {
      s.uid = 54321;
      s.gid = 54321;
    }
    s.args = row.args;
    s.env = row.env;
    s.catalogue = catalogue;
    return vd_test::runCommand(cluster_, 1, std::string(VD_TEST_BIN_DIR) + "/" + program, s);
  }

  void runTable(const std::string& program, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      std::string line = program;
      for (const std::string& a : row.args) line += " " + a;
      SCOPED_TRACE(line + (row.who == kUser1 ? " (vdtest1)" : row.who == kNoEntry ? " (uid 54321)" : ""));
      CommandResult plain = runOnce(program, row, false);
      CommandResult withCatalogue = runOnce(program, row, true);
      if (row.outStartsSo) {
        EXPECT_EQ(plain.out.substr(0, row.out.size()), row.out);
        EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 1) << plain.out;
      } else {
        EXPECT_EQ(plain.out, row.out);
      }
      EXPECT_EQ(plain.err, "");
      EXPECT_EQ(plain.status, row.status);
      EXPECT_EQ(withCatalogue.out, plain.out);
      EXPECT_EQ(withCatalogue.err, plain.err);
      EXPECT_EQ(withCatalogue.status, plain.status);
    }
  }

  // The rows every command shares: usage, early options, ASCII.
  std::vector<Row> commonRows(const std::string& program, const std::string& usage) {
    return {
        {{}, usage, 1},
        {{"-v"}, versionLine(program), 0},
        {{"-vx"}, versionLine(program), 0, kRoot, {missingConfig()}},
        {{"-?"}, usage, 0, kRoot, {missingConfig()}},
        {{"-H"}, golden(program), 0, kRoot, {missingConfig()}},
        {{"-Hmore"}, golden(program), 0},
        {{"-v", "caf\xc3\xa9"}, nonAscii(program), 1},
        {{"-k", "node1.3"}, usage, 1},
    };
  }

  static std::string golden(const std::string& program) {
    return vd_test::TempDir::read(std::string(GOLDEN_DIR) + "/job_control/" + program + ".help");
  }

  vd_test::TestCluster cluster_{options()};
};

TEST_F(JobControlOptionsTest, Vdcancel) {
  std::vector<Row> rows = commonRows("vdcancel", kCancelUsage);
  const std::vector<Row> own = {
      {{"-q", "-?"}, kCancelUsage, 0},
      {{"-q", "-H"}, golden("vdcancel"), 0},
      {{"-q", "-v"}, versionLine("vdcancel"), 0},
      {{"-u", "vdtest2", "-q", "12"},
       "vdcancel: 3861-019 Job ids must not be specified when host or user names are also specified.\n", 1},
      {{"-q"}, "vdcancel: 3861-282 A userlist, hostlist or joblist must be specified.\n" + kCancelUsage, 1},
      {{"-u", "-h"}, kCancelUsage, 1},
      {{"12", "-X"}, badId("vdcancel", "-X"), 1},
      {{"12", "-q"}, badId("vdcancel", "-q"), 1},
      {{"-X"}, noCluster("vdcancel") + kCancelUsage, 1},
      {{"-X", "-q", "12"}, noCluster("vdcancel") + kCancelUsage, 1},
      {{"-X", "all", "12"}, reserved("vdcancel", "all") + kCancelUsage, 1},
      {{"-X", "any", "12"}, reserved("vdcancel", "any") + kCancelUsage, 1},
      {{"-X", "c2", "-u", "vdtest1"},
       "vdcancel: The hostlist must be specified when the cluster name and the userlist are specified.\n" +
           kCancelUsage,
       1},
      // On a single cluster the remote road has no way: the library says
      // why, and nothing is sent.
      {{"-X", "c2", "12"}, "This cluster is not part of a multicluster.\n" + kCancelNotSent, 1},
      {{"-X", "c2", "-q", "12"}, "This cluster is not part of a multicluster.\n", 1},
      {{"12"}, unreachable() + kCancelNotSent, 1},
      {{"-q", "12"}, unreachable(), 1},
      {{"-h", "node1"}, "vdcancel: 3861-230 Can not find password entry for user 54321\n", 1, kNoEntry},
      // No configuration: the message, and the request fails on its own.
      {{"12"}, noConfiguration("vdcancel") + "No daemon host is configured for the request.\n" + kCancelNotSent, 1,
       kRoot, {missingConfig()}},
      {{"-f", "node2"}, notAdministrator("vdcancel -f"), 1, kUser1},
      {{"-q", "-f", "node2"}, notAdministrator("vdcancel -f"), 1, kUser1},
  };
  rows.insert(rows.end(), own.begin(), own.end());
  runTable("vdcancel", rows);
}

TEST_F(JobControlOptionsTest, Vdhold) {
  std::vector<Row> rows = commonRows("vdhold", kHoldUsage);
  const std::vector<Row> own = {
      {{"-q", "-?"}, kHoldUsage, 0},
      {{"-h", "node1", "-q", "12"},
       "vdhold: 3861-019 Job ids must not be specified when host or user names are also specified.\n", 1},
      {{"-r"}, "vdhold: 3861-282 A userlist, hostlist or joblist must be specified.\n" + kHoldUsage, 1},
      {{"-X", "-s", "12"}, noCluster("vdhold") + kHoldUsage, 1},
      {{"-X", "any"}, reserved("vdhold", "any") + kHoldUsage, 1},
      {{"-X", "c2", "-u", "vdtest1"},
       "vdhold: The hostlist is not specified when the cluster name and the userlist are specified.\n" + kHoldUsage,
       1},
      {{"-X", "c2", "12"}, "This cluster is not part of a multicluster.\n" + kHoldNotSent, 1},
      // -s is checked as soon as it is read: before the bad id.
      {{"-s", "-r", "12", "-q"}, "vdhold: 3861-229 Only a Vandrel administrator is permitted to use the -s option of "
                                 "this command.\n", 1, kUser1},
      {{"-r", "12", "-q"}, badId("vdhold", "-q"), 1, kUser1},
      {{"-u", "vdtest1"}, unreachable() + kHoldNotSent, 1, kUser1},
      {{"-h", "node1"}, "vdhold: 3861-230 Can not find password entry for user 54321\n", 1, kNoEntry},
      // No configuration check at all: straight to the request.
      {{"12"}, "No daemon host is configured for the request.\n" + kHoldNotSent, 1, kRoot, {missingConfig()}},
  };
  rows.insert(rows.end(), own.begin(), own.end());
  runTable("vdhold", rows);
}

TEST_F(JobControlOptionsTest, Vdprio) {
  std::vector<Row> rows = commonRows("vdprio", kPrioUsage);
  const std::string k13_5 =
      "vdprio: 3861-244 Blank space is not allowed between + or - sign and priority adjustment specification.\n";
  const std::vector<Row> own = {
      {{"-q", "-?"}, kPrioUsage, 0},
      {{"+", "5", "12"}, k13_5 + kPrioUsage, 1},
      {{"-", "5", "12"}, k13_5 + kPrioUsage, 1},
      {{"-p", "5", "-p", "6", "12"}, kPrioUsage, 1},
      {{"-p", "-5", "12"}, kPrioUsage, 1},
      {{"-p", "+5", "12"}, kPrioUsage, 1},
      {{"-p", "99999999999", "12"}, kPrioUsage, 1},
      {{"+99999999999", "12"}, kPrioUsage, 1},
      {{"+5", "-p", "3", "12"}, kPrioUsage, 1},
      {{"-5x", "12"}, kPrioUsage, 1},
      {{"-p"}, kPrioUsage, 1},
      {{"-p", "5"}, kPrioUsage, 1},
      {{"12"}, kPrioUsage, 1},
      {{"-p", "5", "12", "-q"}, badId("vdprio", "-q"), 1},
      {{"-X"}, noCluster("vdprio") + kPrioUsage, 1},
      {{"-X", "all", "-p", "5", "12"}, reserved("vdprio", "all") + kPrioUsage, 1},
      {{"-X", "c2", "-p", "5", "12"}, "This cluster is not part of a multicluster.\n" + kPrioNotSent, 1},
      // The value goes out unchanged; the central manager judges it.
      {{"-p", "150", "12"}, unreachable() + kPrioNotSent, 1},
      {{"-5", "12"}, unreachable() + kPrioNotSent, 1},
      // The readiness check comes before the configuration check.
      {{"-p", "5", "12"}, noConfiguration("vdprio"), 1, kRoot, {missingConfig()}},
      {{"-p", "5", "12"},
       "vdprio: Cannot reach the munge daemon, so no request can be proved: ",
       1, kRoot, {missingConfig(), "MUNGE_SOCKET=/nonexistent/munge.socket"}, true},
  };
  rows.insert(rows.end(), own.begin(), own.end());
  runTable("vdprio", rows);
}

TEST_F(JobControlOptionsTest, Vdfavoruser) {
  std::vector<Row> rows = commonRows("vdfavoruser", kFavorUserUsage);
  const std::vector<Row> own = {
      // The security-mode check comes before the options.
      {{"-q", "-?"}, notAdministrator("vdfavoruser"), 1, kUser1},
      {{"-?"}, kFavorUserUsage, 0, kUser1},
      {{"-q", "-?"}, kFavorUserUsage, 0},
      {{"-q"}, kFavorUserUsage, 1},
      {{"vdtest1", "-x"}, kFavorUserUsage, 1},
      {{"vdtest1"}, unreachable() + kFavorUserNotSent, 1},
      {{"-q", "vdtest1"}, unreachable(), 1},
      {{"vdtest1"}, notAdministrator("vdfavoruser"), 1, kUser1},
      {{"vdtest1"}, noConfiguration("vdfavoruser") + "No daemon host is configured for the request.\n" +
                        kFavorUserNotSent, 1, kRoot, {missingConfig()}},
      {{"vdtest1"}, noConfiguration("vdfavoruser") + notAdministrator("vdfavoruser"), 1, kUser1, {missingConfig()}},
  };
  rows.insert(rows.end(), own.begin(), own.end());
  runTable("vdfavoruser", rows);
}

TEST_F(JobControlOptionsTest, Vdfavorjob) {
  std::vector<Row> rows = commonRows("vdfavorjob", kFavorJobUsage);
  const std::vector<Row> own = {
      {{"-q", "-?"}, notAdministrator("vdfavorjob"), 1, kUser1},
      {{"-q", "-u"}, kFavorJobUsage, 1},
      {{"12", "-q"}, badId("vdfavorjob", "-q"), 1},
      {{"-u", "12"}, unreachable() + kFavorJobNotSent, 1},
      {{"12"}, notAdministrator("vdfavorjob"), 1, kUser1},
      {{"12"}, noConfiguration("vdfavorjob") + notAdministrator("vdfavorjob"), 1, kUser1, {missingConfig()}},
  };
  rows.insert(rows.end(), own.begin(), own.end());
  runTable("vdfavorjob", rows);
}

}  // namespace
