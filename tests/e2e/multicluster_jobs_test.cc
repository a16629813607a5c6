// Jobs between whole clusters of one host: vdtest1 on c1n2 submits with
// -X c2; c1n2 is no gateway, so the job is forwarded (138) to c1n1, which
// sends it (137) to c2n2, where it is re-parsed as the mapped user vdtest2
// and run once in c2.
//
// The group: c1 {c1n1 the central manager, a queue daemon inbound and
// outbound for c2, a machine daemon; c1n2 a queue daemon and a machine
// daemon, no gateway}; c2 {c2n1 the central manager and a machine daemon;
// c2n2, c2n3 inbound queue daemons, c2n2 also outbound}; c2's mapper maps
// vdtest1 to vdtest2.
#include <gtest/gtest.h>
#include <sys/stat.h>


#include <signal.h>

#include <functional>
#include <memory>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/multicluster_jobs_fixture.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/test_users.h"

namespace vd_e2e {
namespace {

using vd_test::TestCluster;

using MulticlusterJobsTest = MulticlusterJobsFixture;

TEST_F(MulticlusterJobsTest, AJobForC2IsForwardedSentAndRunsOnceThereAsTheMappedUser) {
  startGroup();
  roadRunsOnce();
}

// Signal 9 at a stop point of each side of 137 and 138: after the
// restart the job runs exactly once in c2, and vdsubmit never hears a
// refusal. A sender killed after the final acknowledgement offers the job
// again and gets 7; a receiver killed after its store answers 7 to the
// offer that follows.
TEST_F(MulticlusterJobsTest, ASignal9AtAStopPointNeitherLosesNorDoublesTheJob) {
  const struct {
    const char* point;
    int k, machine;
  } kRows[] = {
      {"137.send.final-ack", 1, 1},
      {"137.recv.stored", 2, 2},
      {"138.recv.receipt", 1, 1},
      {"138.send.final-ack", 1, 2},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.point);
    startGroup();
    restartWithStopPoint(row.k, row.machine, row.point);
    vd_test::CommandResult r;
    std::thread submitter([&] { r = submit(300); });
    TestCluster& c = group_->cluster(row.k);
    EXPECT_EQ(c.waitForLog(row.machine, "SCHEDD", std::string("Stopping at ") + row.point + ".", 240), "");
    pid_t pid = c.daemonPid(row.machine, "Vandl_schedd");
    EXPECT_GT(pid, 0);
    if (pid > 0) {
      EXPECT_TRUE(vd_test::waitStopped(pid, 60));
      kill(pid, SIGKILL);
      EXPECT_TRUE(vd_test::waitUntil(
          [&] {
            pid_t now = c.daemonPid(row.machine, "Vandl_schedd");
            return now > 0 && now != pid;
          },
          180));
    }
    submitter.join();
    EXPECT_TRUE(r.status == 0 || has(r.out + r.err, "outcome is not known")) << r.out << r.err;
    EXPECT_FALSE(has(r.out + r.err, "3861-051")) << r.out << r.err;
    std::string id = jobIdOf(r.out + r.err);
    if (id.empty()) id = "c1n2.1";
    ranOnceInC2(id);
    if (std::string(row.point) == "137.send.final-ack") {
      EXPECT_TRUE(has(log(1, 1), "Remote Schedd c2n2 took job " + id + " over before.")) << log(1, 1);
    }
    if (std::string(row.point) == "137.recv.stored") {
      EXPECT_TRUE(has(log(2, 2), "Job " + id + " from c1n1 was taken over before.")) << log(2, 2);
    }
    group_.reset();
  }
}

// Each refusal reaches vdsubmit, which fails with its text, and nothing
// of the job is left in either cluster.
TEST_F(MulticlusterJobsTest, RefusalsReachVdsubmitAndLeaveNothing) {
  startGroup(false, true);
  RoadCluster& road = group_->road(1);
  road.write("big.cmd", "# @ executable = " + road.work() + "/step.sh\n# @ class = big\n# @ queue\n");
  const std::string user = vd_test::testUser(0).name;
  const struct {
    const char* what;
    const char* cluster;
    const char* file;
    const char* mapped;
    const char* action;
    const char* text;
  } kRows[] = {
      {"a target with no inbound hosts", "c3", "job.cmd", "", "", "No queue daemons are configured for cluster \"c3\"."},
      {"the mapper answering nothing", "c2", "job.cmd", "", "exit 3", "3867-831"},
      {"the mapper failing", "c2", "job.cmd", "vdtest2\\n", "exit 254", "3867-832"},
      {"an unknown mapped user", "c2", "job.cmd", "nosuchuser9\\n", "exit 0", "3867-829"},
      {"a class c2 does not have", "c2", "big.cmd", "", "", "big"},
  };
  int number = 0;
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    std::string id = "c1n2." + std::to_string(++number);
    if (*row.action) group_->group().mapUser(2, user, row.mapped, row.action);
    vd_test::CommandResult r = submit(240, row.cluster, row.file);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, row.text)) << r.out << r.err << log(1, 1) << log(2, 2);
    EXPECT_TRUE(has(r.out + r.err, "3861-051")) << r.out << r.err;
    expectNothingLeft(id);
    EXPECT_FALSE(has(group_->road(2).history(2), "job " + id + " "));
    group_->group().mapUser(2, user, vd_test::testUser(1).name + "\\n");
  }
  // Drained: 6, and c2n3 is never tried.
  ASSERT_EQ(group_->cluster(2).vdctl(2, {"drain", "schedd"}), "");
  vd_test::CommandResult r = submit();
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out + r.err, "3867-844 The selected inbound Schedd c2n2 is in the drained state.")) << r.out << r.err;
  EXPECT_FALSE(has(log(2, 3), "Receiving remote job")) << log(2, 3);
  expectNothingLeft("c1n2." + std::to_string(++number));
}

// c1's copy of c2's stanza names c1n1 first among c2's inbound hosts: the
// job joins c1n1's queue and runs in c1 once, confirmed as c1's.
TEST_F(MulticlusterJobsTest, AnInboundListNamingThisMachineKeepsTheJobHere) {
  startGroup(false, false, [&] { ASSERT_EQ(putInboundFirst(group_->cluster(1), "c2", "c1n1"), ""); });
  vd_test::CommandResult r = submit();
  ASSERT_EQ(r.status, 0) << r.out << r.err << log(1, 1);
  std::string id = jobIdOf(r.out);
  EXPECT_TRUE(has(r.out, "Job " + id + " has been submitted to cluster \"c1\"")) << r.out;
  EXPECT_FALSE(has(log(2, 2), "Receiving remote job")) << log(2, 2);
  ASSERT_TRUE(vd_test::waitUntil([&] { return has(group_->road(1).history(1), "job " + id + " "); }, 300))
      << log(1, 1) << marker();
  EXPECT_EQ(countOf(group_->road(1).history(1), "job " + id + " "), 1u);
  EXPECT_EQ(marker(), vd_test::testUser(0).name + "\n");
  EXPECT_FALSE(has(group_->road(2).history(2), "job " + id + " "));
  expectNothingLeft(id);
}

TEST_F(MulticlusterJobsTest, TheSameRoadOverTls) {
  startGroup(true);
  roadRunsOnce();
}

}  // namespace
}  // namespace vd_e2e
