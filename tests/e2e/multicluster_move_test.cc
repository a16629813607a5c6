// A job moved between whole clusters of one host: vdtest1 on c1n2 submits
// a two-step job in c1, where it waits Idle (c1 schedules only on
// request), and moves it to c2 with vdmovejob. c1n2 is no gateway, so the
// job is forwarded (138) to c1n1, which sends it (137) to c2n2; c2's
// confirmation reaches c1n1, whose 144 ends the move at c1n2: the job is
// cancelled there by "vandl" with one mail, and runs in c2 as the mapped
// user.
//
// The group: c1 {c1n1 the central manager, a queue daemon inbound and
// outbound for c2, a machine daemon; c1n2 a queue daemon and a machine
// daemon, no gateway}; c2 {c2n1 the central manager and a machine daemon;
// c2n2, c2n3 inbound queue daemons, c2n2 also outbound}; c2's mapper maps
// vdtest1 to vdtest2.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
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

class MulticlusterMoveTest : public ::testing::Test {
 protected:
  // `beforeStart` runs once the files are written.
  void startGroup(const std::function<void()>& beforeStart = nullptr) {
    VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
    RoadGroupMember c1{describedMember(2, {1}, {1}, 120), roadOf({1, 2}, {1, 2})};
    RoadGroupMember c2{describedMember(3, {2, 3}, {2}, 120), roadOf({1}, {2, 3}, 1)};
    c2.cluster.user_mapper = true;
    // A job stays Idle in c1 until vdrunscheduler.
    c1.cluster.options.config_extra += "SCHEDULER_TYPE = API\n";
    group_ = std::make_unique<RoadGroup>(std::vector<RoadGroupMember>{c1, c2});
    ASSERT_EQ(group_->why(), "");
    group_->group().mapUser(2, vd_test::testUser(0).name, vd_test::testUser(1).name + "\\n");
    if (beforeStart) beforeStart();
    ASSERT_EQ(group_->start(), "");
    RoadCluster& road = group_->road(1);
    road.write("marker", "", 0666);
    road.write("step.sh", "#!/bin/sh\nid -un >> " + road.work() + "/marker\n", 0755);
    std::string step = "# @ executable = " + road.work() +
                       "/step.sh\n# @ output = /dev/null\n# @ error = /dev/null\n# @ class = small\n# @ queue\n";
    road.write("job.cmd", "# @ job_name = moved\n" + step + step);
  }
  std::string log(int k, int i) { return TestCluster::read(group_->cluster(k).logFile(i, "SCHEDD")); }
  std::string marker() { return TestCluster::read(group_->road(1).work() + "/marker"); }
  // The job id vdsubmit named ("c1nI.N").
  static std::string jobIdOf(const std::string& out) {
    std::smatch m;
    std::regex re("\"(c1n[12]\\.[0-9]+)\"");
    return std::regex_search(out, m, re) ? m[1].str() : std::string();
  }
  // Submits job.cmd as vdtest1 on c1's machine `home`; its id once c1 lists
  // both its steps Idle.
  std::string submitIdle(int home) {
    RoadCluster& c1 = group_->road(1);
    vd_test::CommandResult s = c1.run(home, 0, "vdsubmit", {"job.cmd"}, 120);
    EXPECT_EQ(s.status, 0) << s.out << s.err;
    std::string id = jobIdOf(s.out);
    EXPECT_NE(id, "") << s.out;
    EXPECT_TRUE(vd_test::waitUntil([&] { return has(c1.run(home, 0, "vdq", {}, 60).out, id + ".1"); }, 60));
    return id;
  }
  vd_test::CommandResult move(int home, const std::string& id) {
    return group_->road(1).run(home, 0, "vdmovejob", {"-C", "c2", "-j", id}, 240);
  }
  // Moves a job of vdtest1 from c1's machine `home` and checks that it
  // ends in c2 alone.
  void movesOnce(int home);

  std::unique_ptr<RoadGroup> group_;
};

// From c1n2 the move is forwarded to c1n1 (138), which sends it; from
// c1n1 it is sent directly and the relay's 144 finds the move ended.
TEST_F(MulticlusterMoveTest, AMovedJobLeavesC1AndRunsOnceInC2AsTheMappedUser) {
  for (int home : {2, 1}) {
    SCOPED_TRACE("c1n" + std::to_string(home));
    startGroup();
    ASSERT_NO_FATAL_FAILURE(movesOnce(home));
    group_.reset();
  }
}

void MulticlusterMoveTest::movesOnce(int home) {
  RoadCluster& c1 = group_->road(1);
  std::string id = submitIdle(home);
  ASSERT_NE(id, "");
  vd_test::CommandResult r = move(home, id);
  std::string all = r.out + r.err;
  ASSERT_EQ(r.status, 0) << all << log(1, home) << log(1, 1) << log(2, 2);
  size_t a = all.find("Job " + id + " assigned to local outbound Schedd c1n1.");
  size_t b = all.find("Job " + id + " assigned to remote inbound Schedd c2n2.");
  size_t c = all.find("Job " + id + " has been submitted to cluster \"c2\"");
  ASSERT_NE(a, std::string::npos) << all;
  ASSERT_NE(b, std::string::npos) << all;
  ASSERT_NE(c, std::string::npos) << all;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // The home named c1n1 once; c1n1 did not name itself again.
  EXPECT_EQ(countOf(all, "assigned to local outbound Schedd"), 1u) << all;
  if (home == 2) {
    EXPECT_TRUE(has(log(1, 2), "ForwardRemoteJobOutboundTransaction: Job " + id + " queued to Schedd c1n1."));
  } else {
    EXPECT_FALSE(has(log(1, 1), "ForwardRemoteJobOutboundTransaction: Job " + id)) << log(1, 1);
  }
  EXPECT_TRUE(has(log(1, 1), "SubmitRemoteJobOutboundTransaction: Sending job " + id + " to remote Schedd c2n2."));
  EXPECT_TRUE(has(log(2, 2), "RemoteJobInboundTransaction: Receiving remote job from c1n1."));

  // It runs in c2, both steps, as the mapped user, in one history record.
  RoadCluster& c2 = group_->road(2);
  ASSERT_TRUE(vd_test::waitUntil([&] { return has(c2.history(2), "job " + id + " "); }, 300)) << log(2, 2) << marker();
  std::string there = c2.history(2);
  EXPECT_EQ(countOf(there, "job " + id + " "), 1u) << there;
  EXPECT_TRUE(has(there, "job " + id + " owner " + vd_test::testUser(1).name)) << there;
  EXPECT_TRUE(vd_test::waitUntil([&] { return countOf(marker(), "\n") == 2; }, 60)) << marker();
  EXPECT_EQ(marker(), vd_test::testUser(1).name + "\n" + vd_test::testUser(1).name + "\n");

  // Gone from c1: cancelled at its home, never dispatched, one mail.
  ASSERT_TRUE(vd_test::waitUntil([&] { return has(c1.history(home), "job " + id + " "); }, 120)) << log(1, home);
  std::string left = c1.history(home);
  EXPECT_EQ(countOf(left, "job " + id + " "), 1u) << left;
  EXPECT_EQ(countOf(left, " Removed code"), 2u) << left;
  EXPECT_FALSE(has(left, "machines c1")) << left;
  for (int i : {1, 2}) {
    EXPECT_TRUE(vd_test::waitUntil([&] { return c1.spoolFiles(i, "job0").empty(); }, 60)) << i;
  }
  EXPECT_FALSE(has(c1.run(home, 0, "vdq", {}, 60).out, id + ".0"));
  std::string mail;
  ASSERT_TRUE(vd_test::waitUntil(
      [&] {
        mail = c1.mail(vd_test::testUser(0).name);
        return has(mail, "Your job has been moved to cluster c2.");
      },
      60))
      << mail;
  EXPECT_TRUE(has(mail, "\nVandrel Job step: " + id + "\nYour job has been moved to cluster c2.\n"
                        "The job will be cancelled on cluster c1.\n"))
      << mail;
  // The move's mail alone: the cancel sends no removal mail.
  EXPECT_EQ(countOf(mail, "Your job has been moved"), 1u) << mail;
  EXPECT_FALSE(has(mail, "was canceled")) << mail;
}

// c1's copy of c2's stanza names c1n1 first among c2's inbound hosts: a
// moved job never joins c1n1's queue. The move fails at c1n1 before the
// hand-over, and its home undoes the marks: the job stays c1n2's.
TEST_F(MulticlusterMoveTest, AMoveNeverEndsInAQueueOfTheClusterItLeaves) {
  startGroup([&] { ASSERT_EQ(putInboundFirst(group_->cluster(1), "c2", "c1n1"), ""); });
  std::string id = submitIdle(2);
  ASSERT_NE(id, "");
  vd_test::CommandResult r = move(2, id);
  std::string all = r.out + r.err;
  EXPECT_NE(r.status, 0) << all;
  EXPECT_TRUE(has(all, "vdmovejob: 3861-374 Error occured processing remote job " + id + ".")) << all << log(1, 1);
  EXPECT_FALSE(has(all, "has been submitted to cluster")) << all;
  EXPECT_FALSE(has(log(2, 2), "Receiving remote job")) << log(2, 2);
  // Back at its home, listed and released; c1n1 keeps nothing of it.
  RoadCluster& c1 = group_->road(1);
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        std::string q = c1.run(2, 0, "vdq", {}, 60).out;
        return has(q, id + ".1") && !has(q, "Hold");
      },
      120))
      << c1.run(2, 0, "vdq", {}, 60).out << log(1, 2);
  EXPECT_TRUE(has(log(1, 2), "Remove job failed for job " + id + ". The job will be released from hold.")) << log(1, 2);
  EXPECT_TRUE(vd_test::waitUntil([&] { return c1.spoolFiles(1, "job0").empty(); }, 60));
  EXPECT_FALSE(has(c1.history(1), "job " + id + " "));
  vd_test::CommandResult rs = c1.run(2, 0, "vdrunscheduler", {}, 120);
  EXPECT_EQ(rs.status, 0) << rs.out << rs.err;
  EXPECT_TRUE(vd_test::waitUntil([&] { return has(c1.history(2), "job " + id + " "); }, 300))
      << c1.run(2, 0, "vdq", {"-l"}, 60).out << c1.run(2, 0, "vdq", {"-x", "-l"}, 60).out << log(1, 2)
      << TestCluster::read(group_->cluster(1).logFile(1, "NEGOTIATOR"));
}

}  // namespace
}  // namespace vd_e2e
