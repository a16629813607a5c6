// Mail between clusters at a real queue daemon: node1 runs Vandl_schedd
// as the inbound and outbound host of cluster "here" towards "elsewhere",
// whose gateway node7 is a scripted peer; node3 plays a daemon of this
// cluster. Each mail the daemon delivers is filed by a capture program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/bounded_wait.h"
#include "tests/support/ran_job.h"
#include "schedd/tests/schedd_process_fixture.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "tests/support/vdpeer_process.h"

namespace {

using vd_test::ClusterOptions;
using vd_test::jsonField;
using vd_test::TestCluster;
using vd_test::VdPeerProcess;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class RemoteMailProcessTest : public schedd_test::ScheddProcessTest {
 protected:
  // `gateway`: node1 is this cluster's inbound and outbound host; else
  // node5 is its outbound host.
  void startCluster(bool gateway = true) {
    VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
    ClusterOptions o = ClusterOptions::of(7);
    o.central_managers = {2};
    o.unlisted = {6, 7};
    o.admin_extra = std::string("here: type = cluster\n    local = true\n") +
                    (gateway ? "    inbound_hosts = node1\n    outbound_hosts = node1\n" : "    outbound_hosts = node5\n") +
                    "elsewhere: type = cluster\n    inbound_hosts = node7\n    outbound_hosts = node7\n"
                    "nowhere: type = cluster\n";
    o.debug = "D_FULLDEBUG D_DAEMON D_MUSTER";
    o.config_extra = "STREAM_TIMEOUT = 5\nCONNECT_TIMEOUT = 2\nTIMER_SCALE = 10\nVANDL_ADMIN = root\n";
    cluster_ = std::make_unique<TestCluster>(o);
    ASSERT_TRUE(cluster_->ok()) << cluster_->why();
    mail_ = cluster_->dir() + "/mail";
    std::string script = cluster_->dir() + "/capture-mail";
    vd_test::writeMailCapture(script, mail_);
    o.config_extra += "MAIL = " + script + "\n";
    cluster_->rewrite(o);
  }
  std::string mailOf(const std::string& name) { return TestCluster::read(mail_ + "/" + name); }
  // One exchange of `code` from `p` with the items; its answer line.
  std::string send(VdPeerProcess& p, int code, const std::string& items) {
    std::string why;
    EXPECT_EQ(p.command("send node1 9605 " + std::to_string(code) + " expect int " + items), "");
    std::string line = p.waitLine({jsonField("dir", "out"), jsonField("code", code)}, 20, ++sent_[&p], &why);
    EXPECT_NE(line, "") << why;
    return line;
  }

  std::map<VdPeerProcess*, int> sent_;
  std::string mail_;
};

// 139 from the other cluster's gateway: a whole record for this cluster is
// one local mail, its "%" kept; a mail for another cluster, and one that
// did not read whole, are logged and never delivered.
TEST_F(RemoteMailProcessTest, TheGatewaysMailIsDeliveredOnlyWhenItIsWholeAndForThisCluster) {
  startCluster();
  if (HasFatalFailure()) return;
  VdPeerProcess& gateway = peer(7);
  startSchedd();
  std::string line = send(gateway, 139, "str:here str:vdtest1 str: str:Job_7 str:100%_done");
  EXPECT_TRUE(has(line, "\"answer\":[1]")) << line;
  ASSERT_TRUE(vd_test::waitUntil([&] { return has(mailOf("vdtest1"), "100%_done"); }));
  EXPECT_TRUE(has(mailOf("vdtest1"), "Subject: Job_7")) << mailOf("vdtest1");

  line = send(gateway, 139, "str:elsewhere str:vdtest2 str: str:Job_8 str:not_here");
  EXPECT_TRUE(has(line, "\"answer\":[0]")) << line;
  EXPECT_TRUE(logHas("is not delivered: the mail is not for a user of this cluster"));

  line = send(gateway, 139, "str:here str:vdtest2 str:node1 eor");
  EXPECT_TRUE(has(line, "\"answer\":[1]")) << line;
  EXPECT_TRUE(logHas("is not delivered: the record did not read whole"));
  EXPECT_EQ(mailOf("vdtest2"), "");
}

// 149 from a daemon of this cluster: a mail for this cluster is delivered
// here; one for "elsewhere" goes on as 139 to its gateway with the five
// texts; one for a cluster without queue daemons is answered, logged and
// told to the administrators.
TEST_F(RemoteMailProcessTest, AForwardedMailIsDeliveredSentOnOrReported) {
  startCluster();
  if (HasFatalFailure()) return;
  VdPeerProcess& daemon = peer(3);
  VdPeerProcess& gateway = peer(7);
  ASSERT_EQ(gateway.command("listen 9605"), "");
  ASSERT_EQ(gateway.command("rule 139 read str,str,str,str,str answer int:1"), "");
  startSchedd();

  std::string line = send(daemon, 149, "str:here str:vdtest1 str: str:Job_1 str:started_here");
  EXPECT_TRUE(has(line, "\"answer\":[1]")) << line;
  EXPECT_TRUE(vd_test::waitUntil([&] { return has(mailOf("vdtest1"), "started_here"); }));

  line = send(daemon, 149, "str:elsewhere str:vdtest2 str:e9 str:Job_2 str:ended_there");
  EXPECT_TRUE(has(line, "\"answer\":[1]")) << line;
  std::string why;
  std::string got = gateway.waitLine({jsonField("dir", "in"), jsonField("code", 139)}, 30, 1, &why);
  ASSERT_NE(got, "") << why;
  EXPECT_TRUE(has(got, "\"elsewhere\",\"vdtest2\",\"e9\",\"Job_2\",\"ended_there\"")) << got;

  line = send(daemon, 149, "str:nowhere str:vdtest2 str: str:Job_3 str:lost");
  EXPECT_TRUE(has(line, "\"answer\":[1]")) << line;
  EXPECT_TRUE(logHas("the mail for cluster nowhere is not delivered"));
  EXPECT_TRUE(vd_test::waitUntil(
      [&] { return has(mailOf("root"), "An error occurred while trying to contact cluster nowhere."); }));
  EXPECT_TRUE(has(mailOf("root"), "Original message:\nlost")) << mailOf("root");

  line = send(daemon, 149, "str:here str:vdtest1 eor");
  EXPECT_TRUE(has(line, "\"answer\":[1]")) << line;
  EXPECT_TRUE(logHas("did not read whole; it is not sent on"));
}

// The gateway down through every attempt: the administrators get the
// error, "Original message:" and the first 4095 characters of the mail.
TEST_F(RemoteMailProcessTest, AMailThatCannotReachItsClusterIsQuotedToTheAdministrators) {
  startCluster();
  if (HasFatalFailure()) return;
  VdPeerProcess& daemon = peer(3);
  startSchedd();
  std::string text(4095, 'a');
  text += std::string(905, 'b');
  std::string line = send(daemon, 149, "str:elsewhere str:vdtest2 str: str:Job_4 str:" + text);
  EXPECT_TRUE(has(line, "\"answer\":[1]")) << line;
  ASSERT_TRUE(vd_test::waitUntil(
      [&] { return has(mailOf("root"), "An error occurred while trying to contact cluster elsewhere."); }, 120))
      << log();
  std::string mail = mailOf("root");
  EXPECT_TRUE(has(mail, "No queue daemon of cluster elsewhere could be reached.")) << mail;
  EXPECT_TRUE(has(mail, "Original message:\n" + std::string(4095, 'a') + "\n")) << mail;
  EXPECT_FALSE(has(mail, "ab")) << mail;
}

// A queue daemon that is no outbound host refuses a forwarded mail for
// another cluster and never passes it on.
TEST_F(RemoteMailProcessTest, NoGatewayNeverSendsAForwardedMailOn) {
  startCluster(false);
  if (HasFatalFailure()) return;
  VdPeerProcess& daemon = peer(3);
  startSchedd();
  std::string line = send(daemon, 149, "str:elsewhere str:vdtest2 str: str:Job_5 str:refused");
  EXPECT_TRUE(has(line, "\"answer\":[1]")) << line;
  EXPECT_TRUE(logHas("this queue daemon is not an outbound host for cluster elsewhere"));
  EXPECT_FALSE(has(log(), "RemoteMailOutboundTransaction: user = vdtest2"));
}

}  // namespace
