// The cluster-metric exit between whole clusters of one host: vdtest1 on
// c1n2 submits with -X c2 c3 (c3 described only), and c1n2
// runs CLUSTER_METRIC, a script that records its arguments and runs the
// body the row writes. Each refusal reaches vdsubmit, which fails with
// its text, and the job leaves c1's queue.
//
// The group: c1 {c1n1 the central manager, a queue daemon inbound and
// outbound for c2, a machine daemon; c1n2 a queue daemon and a machine
// daemon}; c2 {c2n1 the central manager and a machine daemon; c2n2, c2n3
// inbound queue daemons, c2n2 also outbound}; c3 described only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/road_group.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"

namespace vd_e2e {
namespace {

using vd_test::TestCluster;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class MulticlusterMetricTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
    chmod(exit_.path().c_str(), 0777);
    std::ofstream(exit_.path() + "/metric") << "#!/bin/sh\nprintf '<%s>' \"$@\" > " << exit_.path() << "/argv\n. "
                                            << exit_.path() << "/body\n";
    chmod((exit_.path() + "/metric").c_str(), 0755);
    body("echo c2");
    RoadGroupMember c1{describedMember(2, {1}, {1}, 60), roadOf({1, 2}, {1, 2})};
    RoadGroupMember c2{describedMember(3, {2, 3}, {2}, 60), roadOf({1}, {2, 3}, 1)};
    RoadGroupMember c3{describedMember(1, {}, {1}, 60), {}};
    c3.cluster.stanza_only = true;
    c1.cluster.options.config_extra += "CLUSTER_METRIC = " + exit_.path() + "/metric\n";
    group_ = std::make_unique<RoadGroup>(std::vector<RoadGroupMember>{c1, c2, c3});
    ASSERT_EQ(group_->why(), "");
    ASSERT_EQ(group_->start(), "");
    group_->road(1).write("job.cmd", "# @ executable = /bin/true\n# @ queue\n");
  }
  void body(const std::string& text) {
    std::string path = exit_.path() + "/body";
    std::ofstream(path, std::ios::trunc) << text << "\n";
    chmod(path.c_str(), 0644);
  }
  std::string argv() { return vd_test::TempDir::read(exit_.path() + "/argv"); }
  std::string log(int i) { return TestCluster::read(group_->cluster(1).logFile(i, "SCHEDD")); }

  vd_test::TempDir exit_;
  std::unique_ptr<RoadGroup> group_;
};

TEST_F(MulticlusterMetricTest, TheExitsRefusalsReachVdsubmitAndLeaveNothing) {
  const struct {
    const char* what;
    const char* body;
    const char* text;
  } kRows[] = {
      {"exit 3", "echo c2; exit 3", "3867-827 The job c1n2."},
      {"a signal after the name", "printf c2; kill -9 $$", "3867-827"},
      {"a leading newline", "printf '\\nc2\\n'", "vdsubmit:  The cluster_metric installation exit returned NULL cluster name."},
      {"nothing", "exit 0", "returned NULL cluster name"},
      {"a trailing blank", "echo 'c2 '", "vdsubmit: 3861-256 An outbound schedd for cluster \"c2 \" is not configured."},
      {"the local cluster", "echo c1", "vdsubmit: 3861-256 An outbound schedd for cluster \"c1\" is not configured."},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    body(row.body);
    vd_test::CommandResult r = group_->road(1).run(2, 0, "vdsubmit", {"-X", "c2", "c3", "job.cmd"}, 120);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, "3861-051 This job has not been submitted")) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, row.text)) << r.out << r.err;
    // The arguments: the job id, the count and the candidates.
    EXPECT_TRUE(has(argv(), "><2><c2><c3>")) << argv();
    EXPECT_TRUE(has(argv(), "<c1n2.")) << argv();
    // Ended without a history record, and never told to the central
    // manager.
    std::string id = argv().substr(1, argv().find('>') - 1);
    EXPECT_EQ(group_->cluster(1).waitForLog(2, "SCHEDD", "TERMINATE_JOB: Job " + id + " is terminating."), "");
    EXPECT_FALSE(has(TestCluster::read(group_->cluster(1).logFile(1, "NEGOTIATOR")), id + ".0")) << id;
  }
}

}  // namespace
}  // namespace vd_e2e
