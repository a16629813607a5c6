#include "tests/e2e/multicluster_jobs_fixture.h"

#include <regex>

#include "tests/support/bounded_wait.h"
#include "tests/support/test_users.h"

namespace vd_e2e {

using vd_test::TestCluster;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

void MulticlusterJobsFixture::startGroup(bool ssl, bool c3, const std::function<void()>& beforeStart,
                                         const std::function<void(std::vector<RoadGroupMember>&)>& adjust) {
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
  if (adjust) adjust(members);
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

std::string MulticlusterJobsFixture::log(int k, int i) {
  return TestCluster::read(group_->cluster(k).logFile(i, "SCHEDD"));
}

std::string MulticlusterJobsFixture::negotiatorLog(int k) {
  std::string path = group_->cluster(k).logFile(1, "NEGOTIATOR");
  return TestCluster::read(path + ".old") + TestCluster::read(path);
}

std::string MulticlusterJobsFixture::marker() { return TestCluster::read(group_->road(1).work() + "/marker"); }

std::string MulticlusterJobsFixture::jobIdOf(const std::string& out) {
  std::smatch m;
  std::regex re("Job (c1n2\\.[0-9]+) ");
  return std::regex_search(out, m, re) ? m[1].str() : std::string();
}

vd_test::CommandResult MulticlusterJobsFixture::submit(double seconds, const std::string& cluster,
                                                       const std::string& file) {
  return group_->road(1).run(2, 0, "vdsubmit", {"-X", cluster, file}, seconds);
}

void MulticlusterJobsFixture::expectNothingLeft(const std::string& id) {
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

void MulticlusterJobsFixture::ranOnceInC2(const std::string& id) {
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

void MulticlusterJobsFixture::roadRunsOnce() {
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

void MulticlusterJobsFixture::restartWithStopPoint(int k, int m, const std::string& point) {
  ASSERT_EQ(group_->cluster(k).stopMachine(m), "");
  std::string flag = group_->road(1).work() + "/stopped." + point;
  vd_test::CommandResult r =
      group_->road(k).run(m, -1, "vdctl", {"start"}, 60, {"VANDL_STOP_AT=" + point + ":" + flag});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<int> schedds = k == 1 ? std::vector<int>{1, 2} : std::vector<int>{2, 3};
  ASSERT_EQ(group_->cluster(k).waitReady({1}, schedds, 180), "");
}

pid_t MulticlusterJobsFixture::stoppedAt(int k, int m, const std::string& point) {
  TestCluster& c = group_->cluster(k);
  EXPECT_EQ(c.waitForLog(m, "SCHEDD", "Stopping at " + point + ".", 240), "");
  pid_t pid = c.daemonPid(m, "Vandl_schedd");
  bool stopped = pid > 0 && vd_test::waitStopped(pid, 60);
  EXPECT_TRUE(stopped) << point;
  return stopped ? pid : -1;
}

}  // namespace vd_e2e
