// A step's transactions held up by machine daemons that accept the
// connection and never answer: purgeTransActions settles each once, the
// step lists none afterwards, and nothing is sent again when the silent
// peers finally close.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <memory>

#include "schedd/tests/schedd_test_support.h"
#include "tests/support/munge_daemon.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_cluster.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/store/job_queue.h"

namespace {

using schedd_test::TestDaemon;
using vd_test::ClusterOptions;
using vd_test::Misbehaviour;
using vd_test::ScriptedPeer;
using vd_test::TestCluster;

class PurgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VD_REQUIRE_FIXTURE(vd_test::sharedMunge());
    ClusterOptions o = ClusterOptions::of(3);
    o.config_extra = "STREAM_TIMEOUT = 30\n";  // the silence outlasts the test
    cluster_ = std::make_unique<TestCluster>(o);
    ASSERT_TRUE(cluster_->ok()) << cluster_->why();
    ASSERT_EQ(cluster_->useAs(1), "");
    daemon_ = new TestDaemon();
    daemon_->setSpool(cluster_->spoolDir(1));
  }
  void TearDown() override {
    for (auto& p : silent_) p->stop();
    if (daemon_) daemon_->emptyTrees();
    delete daemon_;
    Machine::clearMachines();
    Machine::_allocFcn = Machine::allocateVdMachine;
    vd::clearConfig();
    unsetenv("VANDL_CONFIG");
    unsetenv("VANDL_HOSTNAME");
  }
  // A completed step of node1's job 1, ended on node2 and node3.
  void storeCompletedStep() {
    Job::_allocFcn = LmJob::createLmJob;
    JobQueue q((cluster_->spoolDir(1) + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600);
    LmJob* j = new LmJob();
    j->setNumber(1);
    j->setScheddHost("node1");
    j->setQueueKey(1);
    JobStep* s = new JobStep();
    s->setId(string("node1.1.0"));
    s->setState(STATE_COMPLETED);
    for (const char* m : {"node2", "node3"}) {
      Status* st = new Status();
      st->state(Status::COMPLETE);
      s->machineList().addMachine(schedd_test::machine(m), st);
    }
    j->stepList().addStep(s);
    s->setJob(j);
    ASSERT_EQ(q.store(*j, 1), 0);
    delete j;
  }
  std::unique_ptr<TestCluster> cluster_;
  std::vector<std::unique_ptr<ScriptedPeer>> silent_;
  TestDaemon* daemon_ = nullptr;
};

}  // namespace

TEST_F(PurgeTest, TransactionsToASilentMachineDaemonAreSettledOnceEach) {
  for (int i : {2, 3}) {
    silent_.push_back(std::make_unique<ScriptedPeer>(cluster_->address(i)));
    silent_.back()->misbehave(Misbehaviour::kNeverAnswer);
    ASSERT_EQ(silent_.back()->start(9611), "");
  }
  storeCompletedStep();
  ASSERT_EQ(daemon_->createReservationQueue(), nullptr);
  ASSERT_EQ(daemon_->createJobQueue(), nullptr);
  daemon_->readReservationQueue();
  daemon_->readJobQueue();

  // Both RmStartdFiles are under way, each held by its silent peer.
  for (auto& p : silent_)
    EXPECT_TRUE(p->waitFor([&] { return p->connections() >= 1; })) << p->hostName() << " was never reached";
  ScheddStep* done = daemon_->findStep(string("node1.1.0"), "test");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->activeTransactionCount(), 2);
  done->purgeTransActions();
  EXPECT_EQ(done->activeTransactionCount(), 0);
  // A second purge finds nothing left to settle.
  done->purgeTransActions();
  EXPECT_EQ(done->activeTransactionCount(), 0);
  done->rel_stepRef("test");

  // The peers give up the connections; a purged transaction is not tried
  // again (a new connection would be one more than the first).
  std::vector<int> before;
  for (auto& p : silent_) {
    p->misbehave(Misbehaviour::kNone);
    p->stop();
    before.push_back(p->connections());
    ASSERT_EQ(p->start(9611), "");
  }
  for (size_t i = 0; i < silent_.size(); ++i) {
    ScriptedPeer& p = *silent_[i];
    EXPECT_FALSE(p.waitFor([&] { return p.connections() > before[i] || p.headers(vd::kCmdRmStartdFiles) > 0; }, 3))
        << p.hostName() << " was asked again";
  }
}
