// The starter's requests to the queue daemon over TCP, with vdpeer playing
// the queue daemon of node2: the proven hello (the starter asks as a
// daemon), the words the answers come under, and a give-up that the
// creator sees.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "starter/outbound.h"
#include "starter/starter.h"
#include "tests/support/test_cluster.h"
#include "tests/support/vdpeer_process.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/step.h"

namespace vd_test {
namespace {

// The test process acts as node1 and vdpeer as node2. Each test gives the peer a rule that scripts
// its reading and its answer, then sends one transaction through vd::queueToSchedd, which returns
// 0 when it went through and 1 on a give-up.
class ScheddPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClusterOptions o = ClusterOptions::of(2);
    o.config_extra = "TIMER_SCALE = 100\n";
    cluster_ = std::make_unique<TestCluster>(o);
    ASSERT_TRUE(cluster_->ok()) << cluster_->why();
    peer_ = std::make_unique<VdPeerProcess>(*cluster_, 2, std::vector<std::string>{"--verbose"});
    ASSERT_TRUE(peer_->ok());
    ASSERT_EQ(peer_->command("role schedd"), "");
    ASSERT_EQ(cluster_->useAs(1), "");
    // Installed before any request is made, since the hello has to prove the starter a daemon.
    vd::installPeerAuthentication();
    starter_ = std::make_unique<Starter>(0);
  }
  void TearDown() override {
    // The starter goes before the peer it talks to; the cluster, which the peer was built on, is
    // left to the fixture's destruction.
    starter_.reset();
    peer_.reset();
  }
  std::unique_ptr<TestCluster> cluster_;
  std::unique_ptr<VdPeerProcess> peer_;
  std::unique_ptr<Starter> starter_;
};

TEST_F(ScheddPeerTest, CredentialsComeUnderTheQueueDaemonsWord) {
  // The peer reads the step id and answers with a credential under the given word, whose low byte
  // 0x51 is 81, the transaction's code.
  ASSERT_EQ(peer_->command("rule 81 read str,eor answer ctxi:18:Owner=vdtest1;Uid=4001;Gid=4000 word 0x25000051"), "");
  Credential* cred = new Credential();
  cred->get_ref("test");
  auto* tx = new GetCredentialsOutboundTransaction(nullptr, cred, string("node2.45.0"));
  // Lets the test read received() after the queue is done with the transaction.
  tx->get_ref("test");
  EXPECT_EQ(vd::queueToSchedd(tx, string("node2")), 0);
  EXPECT_EQ(tx->received(), 1);
  tx->rel_ref("test");
  EXPECT_STREQ(cred->userName().c_str(), "vdtest1");
  EXPECT_EQ(cred->uid(), 4001u);
  cred->rel_ref("test");
  // The request came from a proven daemon (uid 0) and named the step.
  std::string why;
  // The peer logs from a process of its own, so its line is waited for.
  std::string line = peer_->waitLine({jsonField("dir", "in"), jsonField("code", 81)}, 20, 1, &why);
  ASSERT_NE(line, "") << why;
  EXPECT_NE(line.find("\"uid\":0"), std::string::npos) << line;
  EXPECT_NE(line.find("node2.45.0"), std::string::npos) << line;
}

TEST_F(ScheddPeerTest, TheJobComesUnderTheQueueDaemonsWord) {
  std::string file = cluster_->machineDir(2) + "/job.cmd";
  { std::ofstream(file) << "# @ executable = /bin/true\n# @ queue\n# @ queue\n"; }
  // The command file has two queue lines and so makes two steps. The request names node2.45.1, yet
  // the first step found is node2.45.0: the whole job comes, not the named step alone.
  ASSERT_EQ(peer_->command("rule 88 read str,eor answer int:1 eor job:" + file + ";host=node2;number=45 word 0x25000058"),
            "");
  auto* tx = new SendJobStepOutboundTransaction(string("node2.45.1"), vd::kDestQueueDaemon);
  tx->get_ref("test");
  EXPECT_EQ(vd::queueToSchedd(tx, string("node2")), 0);
  Job* job = tx->takeJob();
  tx->rel_ref("test");
  ASSERT_NE(job, nullptr);
  UiLink<JobStep>* c = nullptr;
  Step* step = job->firstStep(c);
  ASSERT_NE(step, nullptr);
  EXPECT_STREQ(step->id().c_str(), "node2.45.0");
  delete job;
}

TEST_F(ScheddPeerTest, AnExecutableThatCannotBeHadIsAGiveUp) {
  // The 0 says that there is no executable, and the starter treats it as a failed attempt to be
  // repeated.
  ASSERT_EQ(peer_->command("rule 59 read str,eor answer int:0"), "");
  Job* job = new Job();
  JobStep* step = new JobStep();
  step->setId("node2.45.0");
  string error;
  std::string path = cluster_->executeDir(1) + "/a.out";
  auto* tx = new GetExecutableOutboundTransaction(nullptr, step, string(path.c_str()), geteuid(), &error);
  tx->get_ref("test");
  EXPECT_EQ(vd::queueToSchedd(tx, string("node2")), 1);
  EXPECT_EQ(tx->status(), 0);
  tx->rel_ref("test");
  // Four attempts (limit 3), no file.
  EXPECT_EQ(peer_->command("wait 59 4"), "");
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  // The step was never put into the job, so each is deleted by itself.
  delete step;
  delete job;
}

TEST_F(ScheddPeerTest, AnUnknownQueueDaemonMachineIsAFailure) {
  // A null credential will do, as no answer is ever decoded: the empty machine name fails the
  // call.
  auto* tx = new GetCredentialsOutboundTransaction(nullptr, nullptr, string("nowhere.1.0"));
  tx->get_ref("test");
  EXPECT_EQ(vd::queueToSchedd(tx, string("")), 1);
  tx->rel_ref("test");
}

}  // namespace
}  // namespace vd_test
