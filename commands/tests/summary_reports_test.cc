// vdsummary's reports over a deterministic history (the generator the
// summary benchmark uses, at a few hundred jobs with capture events and
// steps on three machines whose names no longer resolve), run as a
// command of a test cluster under UTC and under a zone with daylight
// saving time: the tables, numeric, every section and report, and the
// long forms are golden. The same records in two files count once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/tests/command_run.h"
#include "tests/support/history_generator.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"

namespace {

class SummaryReportsTest : public vd_test::TestUsersTest {
 protected:
  void SetUp() override {
    TestUsersTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(cluster_.ok()) << cluster_.why();
    vd_test::HistoryShape shape;
    shape.jobs = 240;
    history_ = dir_.file("history");
    totals_ = vd_test::writeGeneratedHistory(history_, shape);
  }

  static vd_test::ClusterOptions options() {
    vd_test::ClusterOptions o = vd_test::ClusterOptions::of(1);
    o.config_extra = "VANDL_ADMIN = root\n";
    return o;
  }

  vd_test::CommandResult summary(const std::vector<std::string>& args, const std::string& zone) {
    vd_test::CommandSpec s;
    s.args = args;
    s.env = {"TZ=" + zone};
    return vd_test::runCommand(cluster_, 1, std::string(VD_TEST_BIN_DIR) + "/vdsummary", s, 60);
  }

  static std::string golden(const std::string& name) {
    return vd_test::TempDir::read(std::string(GOLDEN_DIR) + "/accounting/reports/" + name);
  }

  vd_test::TestCluster cluster_{options()};
  vd_test::TempDir dir_;
  std::string history_;
  vd_test::HistoryTotals totals_;
};

TEST_F(SummaryReportsTest, ReportsAreGoldenInBothZones) {
  struct Report {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Report> kReports = {
      {"default", {}},
      {"all_all", {"-r", "all", "-d", "all"}},
      {"numeric", {"-r", "numeric", "-d", "allocated"}},
      {"long_class1", {"-l", "-c", "class1"}},
      {"long_x_user08", {"-l", "-x", "-u", "user08"}},
  };
  for (const char* zone : {"UTC", "America/New_York"}) {
    for (const Report& r : kReports) {
      std::string name = std::string(zone == std::string("UTC") ? "utc" : "new_york") + "_" + r.name + ".out";
      SCOPED_TRACE(name);
      std::vector<std::string> args = r.args;
      args.push_back(history_);
      vd_test::CommandResult got = summary(args, zone);
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(got.out, golden(name));
    }
  }
}

TEST_F(SummaryReportsTest, TheTotalsAreTheGeneratorsAndRecordsMetTwiceCountOnce) {
  vd_test::CommandResult once = summary({"-r", "numeric", "-d", "user", history_}, "UTC");
  long long cpu = (totals_.cpuMicroseconds + 500000) / 1000000;
  std::string total = "TOTAL            " + std::to_string(totals_.jobs);
  EXPECT_NE(once.out.find("\nTOTAL"), std::string::npos) << once.out;
  char row[128];
  snprintf(row, sizeof row, "%-12s %8d %8d %16lld\n", "TOTAL", totals_.jobs, totals_.steps, cpu);
  EXPECT_NE(once.out.find(row), std::string::npos) << row << once.out;
  std::string copy = dir_.write("copy", vd_test::TempDir::read(history_));
  vd_test::CommandResult twice = summary({"-r", "numeric", "-d", "user", history_, copy}, "UTC");
  EXPECT_EQ(twice.status, 0);
  EXPECT_EQ(twice.out, once.out + "vdsummary: " + std::to_string(totals_.jobs) +
                           " job records met more than once were counted once.\n");
}

}  // namespace
