// vdclass's argument lists as a table, each with its whole output and
// status, run as vdtest1 against the real central manager of a cluster
// whose class stanzas are a, b and c and whose machines report nothing
// (every figure 0): lists, refused words, ignored -D words, a non-ASCII
// argument, the answers without a configuration, the central manager
// down, munged stopped and -X all without a configuration. Each row runs
// once with the built catalogue and once without; the bytes must agree.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/tests/command_run.h"
#include "negotiator/tests/cm_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"

namespace vd_test {
namespace {

const char kVdclass[] = VD_TEST_BIN_DIR "/vdclass";
// A run ends in well under a second; a loaded machine may stall it long.
constexpr double kRunSeconds = 120;

const char kUsage[] =
    "vdclass: Usage: vdclass [-?] [-H] [-v] [-l] [-X {cluster_list | all}] [-c classlist | classlist]\n";
const char kHeader[] =
    "Name                 MaxJobCPU     MaxProcCPU  Free   Max  Description\n"
    "                    d+hh:mm:ss     d+hh:mm:ss Slots Slots\n"
    "--------------- -------------- -------------- ----- -----  ---------------------\n";
const char kNoConnection[] = "vdclass: 3861-041 Failed to connect to Vandrel.\n";

// The standard line of a class with no stanza settings and no slots.
std::string emptyRow(const std::string& name) {
  char buf[128];
  snprintf(buf, sizeof buf, "%-15.15s %14.14s %14.14s %5.5s %5.5s  \n", name.c_str(), "undefined", "undefined", "0",
           "0");
  return buf;
}


class VdclassOptionsTest : public TestUsersTest {
 protected:
  void SetUp() override {
    TestUsersTest::SetUp();
    if (IsSkipped()) return;
    ClusterOptions o = ClusterOptions::of(2);
    o.config_extra = "STREAM_TIMEOUT = 5\nCONNECT_TIMEOUT = 2\nVANDL_USERID = root\n";
    o.admin_extra = "a: type = class\nb: type = class\nc: type = class\n";
    cluster_ = std::make_unique<TestCluster>(o);
    ASSERT_TRUE(cluster_->ok()) << cluster_->why();
    chmod(work_.path().c_str(), 0755);
  }

  void startCentralManager() { ASSERT_EQ(vd_test::startCentralManager(*cluster_, &cm_), ""); }

  // vdclass `args` as vdtest1 on node1 without and with the catalogue;
  // the two must agree. The run without is returned.
  CommandResult run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    CommandSpec s = asTestUser(0, args, work_.path());
    for (const std::string& e : env) s.env.push_back(e);
    CommandResult plain = runCommand(*cluster_, 1, kVdclass, s, kRunSeconds);
    s.catalogue = true;
    CommandResult cat = runCommand(*cluster_, 1, kVdclass, s, kRunSeconds);
    plain.out = withoutStamps(plain.out);
    EXPECT_EQ(plain.out, withoutStamps(cat.out));
    EXPECT_EQ(plain.err, cat.err);
    EXPECT_EQ(plain.status, cat.status);
    return plain;
  }

  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string out;
    int status;
  };

  void expectRows(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      std::string line;
      for (const std::string& a : r.args) line += a + " ";
      SCOPED_TRACE(line);
      CommandResult got = run(r.args, r.env);
      EXPECT_EQ(got.out, r.out);
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(got.status, r.status);
    }
  }

  std::unique_ptr<TestCluster> cluster_;
  ClusterProgram* cm_ = nullptr;
  TempDir work_;
};

TEST_F(VdclassOptionsTest, ListsRefusedWordsAndIgnoredWords) {
  startCentralManager();
  const std::string ab = std::string(kHeader) + emptyRow("a") + emptyRow("b");
  expectRows({
      {{"a", "b"}, {}, ab, 0},
      {{"-c", "b", "a"}, {}, std::string(kHeader) + emptyRow("b") + emptyRow("a"), 0},
      {{"-c"}, {}, std::string(kHeader) + emptyRow("a") + emptyRow("b") + emptyRow("c"), 0},  // no list: every class
      {{"a", "-l", "b"}, {}, kUsage, 1},
      {{"-c", "a", "b", "-l", "c"}, {}, kUsage, 1},
      {{"-Q"}, {}, kUsage, 1},
      {{"-lx"}, {}, kUsage, 1},
      {{"-DEBUGX", "a", "b"}, {}, ab, 0},
      {{"-DEBUG", "-Dx", "a", "b"}, {}, ab, 0},
      {{"-l", "n\xc3\xb6" "de"}, {},
       "vdclass: 3861-297 The arguments of this command contain characters not in the ASCII character set. "
       "Exiting.\n",
       1},
      {{"-l", "-?"}, {}, kUsage, 0},
      // munged stopped: there is no start-up check, the query fails.
      {{"-l", "a"},
       {"MUNGE_SOCKET=" + work_.path() + "/no-munged"},
       "enCryptData: cannot make the verifier of command 119: Failed to access \"" + work_.path() +
           "/no-munged\": No such file or directory (Did you start munged?)\n" + kNoConnection,
       1},
  });
  // Every class, the three of the stanzas in their order.
  CommandResult all = run({});
  EXPECT_EQ(all.out, std::string(kHeader) + emptyRow("a") + emptyRow("b") + emptyRow("c"));
  EXPECT_EQ(all.status, 0);
}

TEST_F(VdclassOptionsTest, EarlyAnswersAndStartUpFailures) {
  std::vector<std::string> noConfig = {"VANDL_CONFIG=" + work_.path() + "/nosuch"};
  std::string help = TempDir::read(std::string(GOLDEN_DIR) + "/vdclass/help.out");
  ASSERT_NE(help, "");
  CommandResult v = run({"-v"}, noConfig);
  EXPECT_EQ(v.out.rfind("vdclass ", 0), 0u) << v.out;
  EXPECT_NE(v.out.find("  121\n"), std::string::npos) << v.out;
  EXPECT_EQ(v.status, 0);
  expectRows({
      {{"-?"}, noConfig, kUsage, 0},
      {{"-H"}, noConfig, help, 0},
      {{"-Hx", "-Q"}, noConfig, help, 0},  // the first word's second character alone counts
      // The central manager is not running.
      {{}, {}, kNoConnection, 1},
      {{"-X", "all"}, noConfig,
       "Configuration file " + work_.path() + "/nosuch does not exist\n"
           "vdclass: 3861-023 Could not obtain configuration data.\n"
           "=================== Cluster  ====================================\n\n" +
           kNoConnection,
       1},
  });
}

}  // namespace
}  // namespace vd_test
