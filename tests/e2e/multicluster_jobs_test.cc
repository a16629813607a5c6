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

#include "tests/e2e/road_group.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/test_users.h"

namespace vd_e2e {
namespace {

using vd_test::TestCluster;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class MulticlusterJobsTest : public ::testing::Test {
 protected:
  // With `c3` a third cluster, described only, that names no inbound
  // host; c1 alone offers the class "big".
  // `beforeStart` runs once the files are written.
  void startGroup(bool ssl = false, bool c3 = false, const std::function<void()>& beforeStart = nullptr) {
    VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
    RoadGroupMember c1{describedMember(2, {1}, {1}, 120), roadOf({1, 2}, {1, 2})};
    RoadGroupMember c2{describedMember(3, {2, 3}, {2}, 120), roadOf({1}, {2, 3}, 1)};
    c2.cluster.user_mapper = true;
    c1.cluster.ssl = c2.cluster.ssl = ssl;
    c1.cluster.options.admin_extra += "big: type = class\n";
    std::vector<RoadGroupMember> members{c1, c2};
    if (c3) {
      RoadGroupMember third{describedMember(1, {}, {1}, 60), {}};
      third.cluster.stanza_only = true;
      members.push_back(third);
    }
    group_ = std::make_unique<RoadGroup>(members);
    ASSERT_EQ(group_->why(), "");
    group_->group().mapUser(2, vd_test::testUser(0).name, vd_test::testUser(1).name + "\\n");
    if (beforeStart) beforeStart();
    ASSERT_EQ(group_->start(), "");
    RoadCluster& road = group_->road(1);
    road.write("marker", "", 0666);
    road.write("step.sh", "#!/bin/sh\nid -un >> " + road.work() + "/marker\n", 0755);
    road.write("job.cmd", "# @ executable = " + road.work() + "/step.sh\n# @ output = /dev/null\n# @ error = /dev/null\n"
                          "# @ class = small\n# @ queue\n");
  }
  std::string log(int k, int i) { return TestCluster::read(group_->cluster(k).logFile(i, "SCHEDD")); }
  // Member k's central manager log, with the part it moved aside.
  std::string negotiatorLog(int k) {
    std::string path = group_->cluster(k).logFile(1, "NEGOTIATOR");
    return TestCluster::read(path + ".old") + TestCluster::read(path);
  }
  std::string marker() { return TestCluster::read(group_->road(1).work() + "/marker"); }
  // The job id vdsubmit named ("c1n2.N").
  static std::string jobIdOf(const std::string& out) {
    std::smatch m;
    std::regex re("Job (c1n2\\.[0-9]+) ");
    return std::regex_search(out, m, re) ? m[1].str() : std::string();
  }
  vd_test::CommandResult submit(double seconds = 240, const std::string& cluster = "c2",
                                const std::string& file = "job.cmd") {
    return group_->road(1).run(2, 0, "vdsubmit", {"-X", cluster, file}, seconds);
  }
  // Nothing of job `id` in any queue daemon's spool of either cluster,
  // and no queue lists it.
  void expectNothingLeft(const std::string& id) {
    std::string key = id.substr(id.find('.') + 1);
    for (int k = 1; k <= 2; k++) {
      for (int i : (k == 1 ? std::vector<int>{1, 2} : std::vector<int>{2, 3})) {
        SCOPED_TRACE("c" + std::to_string(k) + "n" + std::to_string(i));
        EXPECT_TRUE(vd_test::waitUntil([&] { return group_->road(k).spoolFiles(i, "job0").empty(); }, 60))
            << group_->road(k).spoolFiles(i, "job0").size();
      }
    }
    vd_test::CommandResult q = group_->road(1).run(2, 0, "vdq", {}, 60);
    EXPECT_FALSE(has(q.out, id + ".0")) << q.out;
  }
  // Job `id` ran exactly once, in c2 at c2n2, as the mapped user, and
  // nothing of it is left anywhere.
  void ranOnceInC2(const std::string& id) {
    ASSERT_TRUE(vd_test::waitUntil([&] { return has(group_->road(2).history(2), "job " + id + " "); }, 300))
        << log(2, 2) << marker();
    std::string history = group_->road(2).history(2);
    EXPECT_EQ(countOf(history, "job " + id + " "), 1u) << history;
    EXPECT_TRUE(has(history, "job " + id + " owner " + vd_test::testUser(1).name)) << history;
    EXPECT_EQ(marker(), vd_test::testUser(1).name + "\n");
    for (int i : {1, 2}) EXPECT_FALSE(has(group_->road(1).history(i), "job " + id + " ")) << i;
    // Only c2's central manager heard of it.
    EXPECT_FALSE(has(negotiatorLog(1), id + ".0"));
    EXPECT_TRUE(has(negotiatorLog(2), id + ".0"));
    expectNothingLeft(id);
  }
  // Runs the whole road and checks what Done means for it.
  void roadRunsOnce() {
    vd_test::CommandResult r = submit();
    ASSERT_EQ(r.status, 0) << r.out << r.err << log(1, 2) << log(1, 1) << log(2, 2);
    std::string id = jobIdOf(r.out);
    ASSERT_NE(id, "") << r.out;
    size_t a = r.out.find("Job " + id + " assigned to local outbound Schedd c1n1.");
    size_t b = r.out.find("Job " + id + " assigned to remote inbound Schedd c2n2.");
    size_t c = r.out.find("Job " + id + " has been submitted to cluster \"c2\"");
    size_t d = r.out.find("vdsubmit: The job \"" + id + "\" has been submitted.");
    ASSERT_NE(a, std::string::npos) << r.out;
    ASSERT_NE(b, std::string::npos) << r.out;
    ASSERT_NE(c, std::string::npos) << r.out;
    ASSERT_NE(d, std::string::npos) << r.out;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);
    EXPECT_TRUE(has(log(1, 2), "ForwardRemoteJobOutboundTransaction: Job " + id + " queued to Schedd c1n1."));
    EXPECT_TRUE(has(log(1, 1), "SubmitRemoteJobOutboundTransaction: Sending job " + id + " to remote Schedd c2n2."));
    EXPECT_TRUE(has(log(2, 2), "RemoteJobInboundTransaction: Receiving remote job from c1n1."));
    // It runs once, in c2, as the mapped user.
    ranOnceInC2(id);
  }
  // Machine m of member k started again with a stop point set.
  void restartWithStopPoint(int k, int m, const std::string& point) {
    ASSERT_EQ(group_->cluster(k).stopMachine(m), "");
    std::string flag = group_->road(1).work() + "/stopped." + point;
    vd_test::CommandResult r =
        group_->road(k).run(m, -1, "vdctl", {"start"}, 60, {"VANDL_STOP_AT=" + point + ":" + flag});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<int> schedds = k == 1 ? std::vector<int>{1, 2} : std::vector<int>{2, 3};
    ASSERT_EQ(group_->cluster(k).waitReady({1}, schedds, 180), "");
  }

  std::unique_ptr<RoadGroup> group_;
};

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
