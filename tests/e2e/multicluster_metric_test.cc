// The cluster-metric exit between whole clusters of one host: vdtest1 on
// c1n2 submits with -X c2 c3 (c3 described only), and c1n2
// runs CLUSTER_METRIC, a script that records its arguments and runs the
// body the row writes. A chosen c2 takes the job on the road of any job
// for c2 and it runs there once, also when the daemon deciding it is
// killed; each refusal reaches vdsubmit, which fails with its text, and
// the job leaves c1's queue.
//
// The group: c1 {c1n1 the central manager, a queue daemon inbound and
// outbound for c2, a machine daemon; c1n2 a queue daemon and a machine
// daemon}; c2 {c2n1 the central manager and a machine daemon; c2n2, c2n3
// inbound queue daemons, c2n2 also outbound; its mapper maps vdtest1 to
// vdtest2}; c3 described only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/move_group.h"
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
    // argv: the last run's arguments; runs: a line for each run.
    std::ofstream(exit_.path() + "/metric") << "#!/bin/sh\nprintf '<%s>' \"$@\" > " << exit_.path() << "/argv\n"
                                            << "printf '<%s>\\n' \"$@\" >> " << exit_.path() << "/runs\n. "
                                            << exit_.path() << "/body\n";
    chmod((exit_.path() + "/metric").c_str(), 0755);
    body("echo c2");
    RoadGroupMember c1{describedMember(2, {1}, {1}, 60), roadOf({1, 2}, {1, 2})};
    RoadGroupMember c2{describedMember(3, {2, 3}, {2}, 60), roadOf({1}, {2, 3}, 1)};
    RoadGroupMember c3{describedMember(1, {}, {1}, 60), {}};
    c3.cluster.stanza_only = true;
    c2.cluster.user_mapper = true;
    c1.cluster.options.config_extra += "CLUSTER_METRIC = " + exit_.path() + "/metric\n";
    group_ = std::make_unique<RoadGroup>(std::vector<RoadGroupMember>{c1, c2, c3});
    ASSERT_EQ(group_->why(), "");
    group_->group().mapUser(2, vd_test::testUser(0).name, vd_test::testUser(1).name + "\\n");
    ASSERT_EQ(group_->start(), "");
    group_->road(1).write("job.cmd", "# @ executable = /bin/true\n# @ queue\n");
  }
  vd_test::CommandResult submit(int home = 2, std::vector<std::string> clusters = {"c2", "c3"}) {
    std::vector<std::string> args{"-X"};
    args.insert(args.end(), clusters.begin(), clusters.end());
    args.push_back("job.cmd");
    return group_->road(1).run(home, 0, "vdsubmit", args, 240);
  }
  // The job `r` submitted was decided for c2 and ran there once, on the
  // road from c1's machine `home`; c1's central manager never heard of it.
  void ranOnceInC2(const vd_test::CommandResult& r, int home) {
    std::string id = submittedJob(r);
    ASSERT_NE(id, "") << r.out << r.err;
    size_t a = r.out.find("Job " + id + " assigned to local outbound Schedd c1n1.");
    size_t b = r.out.find("Job " + id + " assigned to remote inbound Schedd c2n2.");
    size_t c = r.out.find("Job " + id + " has been submitted to cluster \"c2\"");
    EXPECT_NE(a, std::string::npos) << r.out;
    EXPECT_NE(b, std::string::npos) << r.out;
    EXPECT_NE(c, std::string::npos) << r.out;
    EXPECT_LT(a, b) << r.out;
    EXPECT_LT(b, c) << r.out;
    std::string forward = "ForwardRemoteJobOutboundTransaction: Job " + id + " queued to Schedd c1n1.";
    EXPECT_EQ(has(log(home), forward), home == 2) << log(home);
    EXPECT_TRUE(has(log(1), "SubmitRemoteJobOutboundTransaction: Sending job " + id + " to remote Schedd c2n2."))
        << log(1);
    RoadCluster& c2 = group_->road(2);
    EXPECT_TRUE(vd_test::waitUntil([&] { return has(c2.history(2), "job " + id + " "); }, 300))
        << TestCluster::read(group_->cluster(2).logFile(2, "SCHEDD"));
    EXPECT_EQ(countOf(c2.history(2), "job " + id + " "), 1u) << c2.history(2);
    EXPECT_FALSE(has(c2.history(3), "job " + id + " "));
    for (int i : {1, 2}) {
      EXPECT_FALSE(has(group_->road(1).history(i), "job " + id + " ")) << i;
      EXPECT_TRUE(vd_test::waitUntil([&] { return group_->road(1).spoolFiles(i, "job0").empty(); }, 60)) << i;
    }
    EXPECT_FALSE(has(TestCluster::read(group_->cluster(1).logFile(1, "NEGOTIATOR")), id + ".0")) << id;
  }
  size_t runsOf(const std::string& id) { return countOf(vd_test::TempDir::read(exit_.path() + "/runs"), "<" + id + ">"); }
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

// The exit's choice of c2, however its first line ends, takes the job on
// the road of any job for c2: forwarded to c1n1 from c1n2, sent directly
// from c1n1. "any" reaches the exit as the count 0 and no candidates.
TEST_F(MulticlusterMetricTest, AChosenClusterRunsTheJobOnce) {
  const struct {
    const char* what;
    const char* body;
    int home;
    std::vector<std::string> clusters;
    const char* arguments;
  } kRows[] = {
      {"a line", "echo c2", 2, {"c2", "c3"}, "><2><c2><c3>"},
      {"two lines", "printf 'c2\\nc3\\n'", 2, {"c2", "c3"}, "><2><c2><c3>"},
      {"no newline", "printf c2", 2, {"c2", "c3"}, "><2><c2><c3>"},
      {"at the gateway", "echo c2", 1, {"c2", "c3"}, "><2><c2><c3>"},
      {"any", "echo c2", 2, {"any"}, "><0>"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    body(row.body);
    vd_test::CommandResult r = submit(row.home, row.clusters);
    ASSERT_EQ(r.status, 0) << r.out << r.err << log(row.home) << log(1);
    std::string id = submittedJob(r);
    EXPECT_EQ(argv(), "<" + id + row.arguments) << argv();
    EXPECT_TRUE(has(r.out, "vdsubmit: The job \"" + id + "\" has been submitted.")) << r.out;
    ASSERT_NO_FATAL_FAILURE(ranOnceInC2(r, row.home));
  }
}

// An exit that cannot run, and one that never ends: the job is refused
// and nothing of it stays.
TEST_F(MulticlusterMetricTest, AnExitThatCannotRunOrNeverEndsRefusesTheJob) {
  chmod((exit_.path() + "/metric").c_str(), 0644);
  vd_test::CommandResult r = submit();
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out + r.err, "3867-826 The Schedd cannot access the cluster_metric installation exit " +
                                     exit_.path() + "/metric. errno=13 [Permission denied]."))
      << r.out << r.err;
  EXPECT_EQ(argv(), "");
  chmod((exit_.path() + "/metric").c_str(), 0755);
  // Past twice STREAM_TIMEOUT the exit is killed, its child with it.
  body("sleep 600");
  r = submit();
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out + r.err, "3867-827")) << r.out << r.err << log(2);
  EXPECT_TRUE(has(log(2), "seconds and was killed.")) << log(2);
  std::string id = argv().substr(1, argv().find('>') - 1);
  EXPECT_EQ(group_->cluster(1).waitForLog(2, "SCHEDD", "TERMINATE_JOB: Job " + id + " is terminating."), "");
}

// Signal 9 with the exit's answer read and nothing applied, and with the
// answer stored before the road: after the restart the job is decided
// once (the exit runs again only when nothing was stored) and runs once in
// c2.
TEST_F(MulticlusterMetricTest, ASignal9WhileDecidingNeitherLosesNorDoublesTheJob) {
  const struct {
    const char* point;
    size_t runs;
  } kRows[] = {{"metric.running", 2}, {"metric.stored", 1}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.point);
    ASSERT_EQ(restartWithStopPoint(*group_, 1, 2, row.point, exit_.path()), "");
    vd_test::CommandResult r;
    std::thread submitter([&] { r = submit(); });
    pid_t pid = queueDaemonStoppedAt(group_->cluster(1), 2, row.point);
    EXPECT_GT(pid, 0) << log(2);
    if (pid > 0) {
      EXPECT_EQ(killQueueDaemon(group_->cluster(1), 2, pid), "");
    }
    submitter.join();
    std::string id = argv().substr(1, argv().find('>') - 1);
    EXPECT_FALSE(has(r.out + r.err, "3861-051")) << r.out << r.err;
    RoadCluster& c2 = group_->road(2);
    EXPECT_TRUE(vd_test::waitUntil([&] { return has(c2.history(2), "job " + id + " "); }, 300)) << log(2) << log(1);
    EXPECT_EQ(countOf(c2.history(2), "job " + id + " "), 1u) << c2.history(2);
    EXPECT_EQ(runsOf(id), row.runs) << vd_test::TempDir::read(exit_.path() + "/runs");
    EXPECT_TRUE(has(log(2), "Job " + id + " still waits for its cluster; the cluster metric exit runs again.") ==
                (row.runs == 2))
        << log(2);
    for (int i : {1, 2}) {
      EXPECT_TRUE(vd_test::waitUntil([&] { return group_->road(1).spoolFiles(i, "job0").empty(); }, 60)) << i;
    }
  }
}

}  // namespace
}  // namespace vd_e2e
