// The fixture of the option-phase tables of the job control commands: the
// commands run as real processes on machine 1 of a test cluster whose
// daemons do not run, so every row ends before a request is sent, or with
// "not sent" once the central manager cannot be reached. Each row runs as
// root, as vdtest1 or as a uid without a password entry, once without and
// once with the built catalogue: the bytes agree. Each command's long help
// is a golden file.
#ifndef COMMANDS_TESTS_JOB_CONTROL_OPTIONS_H
#define COMMANDS_TESTS_JOB_CONTROL_OPTIONS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/tests/command_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"

namespace job_control_options {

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
  std::string err = "";      // standard error
};

inline std::string versionLine(const std::string& name) {
  std::string padded = name + std::string(name.size() < 16 ? 16 - name.size() : 0, ' ');
  return padded + " " + VD_EXPECT_RELEASE + "  " + VD_EXPECT_TAG + "  " + VD_EXPECT_DATE + "  " +
         VD_EXPECT_PLATFORM + "  121\n";
}

inline std::string nonAscii(const std::string& program) {
  return program +
         ": 3861-297 The arguments of this command contain characters not in the ASCII character set. Exiting.\n";
}
inline std::string noConfiguration(const std::string& program) {
  return program + ": 3861-023 Could not obtain configuration data.\n";
}
inline std::string notAdministrator(const std::string& program) {
  return program + ": 3861-025 Only the Vandrel administrator is permitted to issue this command.\n";
}
inline std::string badId(const std::string& program, const std::string& word) {
  return program + ": 3861-232 The format of character string specified \"" + word +
         "\" is not valid for a Vandrel job or job step.\n";
}
inline std::string noCluster(const std::string& program) {
  return program + ": 3861-284 The cluster must be provided for -X for this command.\n";
}
inline std::string reserved(const std::string& program, const std::string& word) {
  return program + ": The reserved word \"" + word + "\" is not a valid value for -X for this command.\n";
}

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
      EXPECT_EQ(plain.err, row.err);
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

}  // namespace job_control_options

#endif
