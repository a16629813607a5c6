// Mail between whole clusters of one host: a daemon of c2 hands a mail for
// a user of c1 to c2's outbound queue daemon (ForwardMailCmd 149), which
// sends it to c1's inbound queue daemon (RemoteMailCmd 139), where it is
// filed in c1's mail capture.
//
// The group: c1 {c1n1 the central manager, a queue daemon inbound and
// outbound for c2, a machine daemon; c1n2 a queue daemon and a machine
// daemon, no gateway}; c2 {c2n1 the central manager and a machine daemon;
// c2n2, c2n3 inbound queue daemons, c2n2 also outbound}. A scripted peer
// as root on c2n1 (or c1n1) plays the daemon that mails.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/road_group.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/test_users.h"
#include "tests/support/vdpeer_process.h"

namespace vd_e2e {
namespace {

using vd_test::jsonField;
using vd_test::TestCluster;
using vd_test::VdPeerProcess;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class MulticlusterMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
    RoadGroupMember c1{describedMember(2, {1}, {1}, 120), roadOf({1, 2}, {1, 2})};
    RoadGroupMember c2{describedMember(3, {2, 3}, {2}, 120), roadOf({1}, {2, 3}, 1)};
    c2.cluster.user_mapper = true;
    group_ = std::make_unique<RoadGroup>(std::vector<RoadGroupMember>{c1, c2});
    ASSERT_EQ(group_->why(), "");
    group_->group().mapUser(2, vd_test::testUser(0).name, vd_test::testUser(1).name + "\\n");
    ASSERT_EQ(group_->start(), "");
  }
  std::string log(int k, int i) { return TestCluster::read(group_->cluster(k).logFile(i, "SCHEDD")); }
  // 149 from `p` to machine i of member k with the five texts; its answer.
  std::string forward(VdPeerProcess& p, int k, int i, const std::string& items) {
    std::string host = "c" + std::to_string(k) + "n" + std::to_string(i);
    EXPECT_EQ(p.command("send " + host + " 9605 149 expect int " + items), "");
    std::string why;
    std::string line = p.waitLine({jsonField("dir", "out"), jsonField("code", 149)}, 30, ++sent_, &why);
    EXPECT_NE(line, "") << why;
    return line;
  }

  std::unique_ptr<RoadGroup> group_;
  int sent_ = 0;
};

// A mail of c2 for vdtest1 of c1 is filed once in c1's capture, each hop
// in its daemon's log; a queue daemon that is no gateway refuses to send
// a mail on.
TEST_F(MulticlusterMailTest, AMailOfC2ReachesItsUserInC1) {
  VdPeerProcess daemon(group_->cluster(2), 1, {"--verbose"});
  ASSERT_TRUE(daemon.ok());
  std::string line = forward(daemon, 2, 2, "str:c1 str:vdtest1 str:c1n2 str:Job_c1n2.7 str:Your_job_ended_in_c2.");
  EXPECT_TRUE(has(line, "\"answer\":[1]")) << line;
  ASSERT_TRUE(vd_test::waitUntil([&] { return has(group_->road(1).mail("vdtest1"), "Your_job_ended_in_c2."); }, 60))
      << log(2, 2) << log(1, 1);
  std::string mail = group_->road(1).mail("vdtest1");
  EXPECT_EQ(countOf(mail, "Your_job_ended_in_c2."), 1u) << mail;
  EXPECT_TRUE(has(mail, "Subject: Job_c1n2.7")) << mail;
  EXPECT_TRUE(has(log(2, 2), "ForwardMailInboundTransaction::do_command: Receiving ForwardMailCmd."));
  EXPECT_TRUE(has(log(2, 2), "RemoteMailOutboundTransaction: user = vdtest1, submitHost = c1n2"));
  EXPECT_TRUE(has(log(1, 1), "RemoteMailInboundTransaction: Receiving RemoteMailCmd."));
  EXPECT_EQ(group_->road(2).mail("vdtest1"), "");

  // c1n2 is no gateway: a mail for c2 handed to it goes no further.
  VdPeerProcess c1daemon(group_->cluster(1), 1, {"--verbose"});
  ASSERT_TRUE(c1daemon.ok());
  sent_ = 0;
  line = forward(c1daemon, 1, 2, "str:c2 str:vdtest2 str: str:Job_x str:stays_here");
  EXPECT_TRUE(has(line, "\"answer\":[1]")) << line;
  EXPECT_EQ(group_->cluster(1).waitForLog(2, "SCHEDD", "this queue daemon is not an outbound host for cluster c2"), "");
  EXPECT_FALSE(has(log(1, 2), "RemoteMailOutboundTransaction: user = vdtest2"));
}

// A job of vdtest1 sent from c1n2 to c2 with notification = always: the
// start mail of c2's starter (149 to c2n2, 139 to c1n1) and the end mail
// of c2n2 (139 to c1n1) are each filed once for vdtest1 in c1's capture,
// and none in c2's.
TEST_F(MulticlusterMailTest, AJobRunInC2MailsItsStartAndEndToItsUserInC1) {
  RoadCluster& c1 = group_->road(1);
  c1.write("job.cmd", "# @ job_name = mailed\n# @ executable = /bin/true\n# @ output = /dev/null\n"
                      "# @ error = /dev/null\n# @ notification = always\n# @ class = small\n# @ queue\n");
  vd_test::CommandResult r = c1.run(2, 0, "vdsubmit", {"-X", "c2", "job.cmd"}, 240);
  ASSERT_EQ(r.status, 0) << r.out << r.err << log(1, 1) << log(2, 2);
  std::string id = submittedJob(r);
  ASSERT_NE(id, "") << r.out;
  const std::string user = vd_test::testUser(0).name;
  const std::string started = "Your job step, \"" + id + ".0\" has started.";
  const std::string ended = "This job step was dispatched to run 1 time(s).";
  ASSERT_TRUE(vd_test::waitUntil(
      [&] {
        std::string mail = c1.mail(user);
        return has(mail, started) && has(mail, ended);
      },
      300))
      << c1.mail(user) << log(2, 2) << log(1, 1);
  std::string mail = c1.mail(user);
  EXPECT_EQ(countOf(mail, started), 1u) << mail;
  EXPECT_EQ(countOf(mail, ended), 1u) << mail;
  EXPECT_TRUE(has(mail, "\nVandrel Job Step: ")) << mail;
  EXPECT_TRUE(has(mail, "Subject: mailed")) << mail;
  // The starter's mail went through c2n2; both reached c1 at c1n1.
  EXPECT_TRUE(has(log(2, 2), "ForwardMailInboundTransaction::do_command: Receiving ForwardMailCmd.")) << log(2, 2);
  EXPECT_GE(countOf(log(2, 2), "RemoteMailOutboundTransaction: user = " + user), 2u) << log(2, 2);
  EXPECT_GE(countOf(log(1, 1), "RemoteMailInboundTransaction: Receiving RemoteMailCmd."), 2u) << log(1, 1);
  for (const std::string& who : {user, vd_test::testUser(1).name}) EXPECT_EQ(group_->road(2).mail(who), "") << who;
}

// c1n1 down through every attempt: c2's administrators get the error,
// "Original message:" and the first 4095 characters of a 5,000-character
// mail.
TEST_F(MulticlusterMailTest, AnUnreachableClusterIsReportedToTheAdministrators) {
  ASSERT_EQ(group_->cluster(1).stopMachine(1), "");
  VdPeerProcess daemon(group_->cluster(2), 1, {"--verbose"});
  ASSERT_TRUE(daemon.ok());
  std::string text = std::string(4095, 'x') + std::string(905, 'y');
  std::string line = forward(daemon, 2, 2, "str:c1 str:vdtest1 str:c1n2 str:Job_c1n2.8 str:" + text);
  EXPECT_TRUE(has(line, "\"answer\":[1]")) << line;
  const char kSubject[] = "Subject: An error occurred while trying to contact cluster c1.";
  ASSERT_TRUE(vd_test::waitUntil([&] { return has(group_->road(2).mail("root"), kSubject); }, 240)) << log(2, 2);
  std::string mail = group_->road(2).mail("root");
  EXPECT_TRUE(has(mail, "No queue daemon of cluster c1 could be reached.\n")) << mail;
  EXPECT_TRUE(has(mail, "Original message:\n" + std::string(4095, 'x') + "\n")) << mail;
  EXPECT_FALSE(has(mail, "xy")) << mail;
  EXPECT_EQ(group_->road(1).mail("vdtest1"), "");
}

}  // namespace
}  // namespace vd_e2e
