// Central manager failover between three real masters on one host: node1
// the primary, node2 the alternate, node3 a plain machine. Their central
// managers are vdpeer scripts that announce themselves (67) to their own
// master at start, as the real central manager does.
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "master/tests/master_cluster.h"
#include "tests/support/munge_daemon.h"
#include "tests/support/temp_dir.h"

using mst_test::MasterMachine;
using mst_test::waitUntil;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string record(const MasterMachine& m) { return vd_test::TempDir::read(m.dir() + "/log/Vandl_CM"); }

class FailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VD_REQUIRE_FIXTURE(vd_test::sharedMunge());
    const std::vector<std::pair<std::string, std::string>> all = {
        {"127.30.20.1", "node1"}, {"127.30.20.2", "node2"}, {"127.30.20.3", "node3"}};
    for (int i = 0; i < 3; ++i) {
      std::vector<std::pair<std::string, std::string>> peers;
      for (int j = 0; j < 3; ++j) {
        if (j != i) peers.push_back(all[j]);
      }
      auto m = std::make_unique<MasterMachine>(all[i].first, all[i].second, peers);
      m->set("CENTRAL_MANAGER_LIST", "node1 node2");
      m->set("MACHINE_LIST", "node1 node2 node3");
      // Heartbeats every half second (scaled); the alternate waits 7.5 s
      // without one before it takes over: far longer than a loaded
      // machine takes to start the primary's master after it.
      m->set("CENTRAL_MANAGER_HEARTBEAT_INTERVAL", "2");
      m->set("CENTRAL_MANAGER_TIMEOUT", "15");
      m->set("TIMER_SCALE", "4");
      m->set("STARTD_RUNS_HERE", "false");
      // The central manager: announces itself to its master, then serves.
      m->setScript("negotiator", "send " + all[i].second + " 9616 67 str:" + all[i].second + "\n");
      m->setAdmin(all[i].second + ": type = machine\n");
      m->configure();
      ms_.push_back(std::move(m));
    }
  }
  // Starts the three machines, kills the primary's master once the
  // alternate hears its heartbeats, and waits until the alternate serves
  // and its record names it.
  void alternateServes() {
    for (int i = 2; i >= 0; --i) ASSERT_EQ(ms_[i]->start().status, 0) << ms_[i]->name();
    MasterMachine& node1 = *ms_[0];
    MasterMachine& node2 = *ms_[1];
    ASSERT_TRUE(node1.waitStarts("negotiator", 1));
    EXPECT_TRUE(waitUntil([&] { return contains(node2.log(), "Received heartbeat from machine = node1"); }, 20000));
    kill(node1.masterPid(), SIGKILL);
    ASSERT_TRUE(node2.waitStarts("negotiator", 1, 90000)) << node2.log();
    ASSERT_TRUE(waitUntil([&] { return record(node2) == "node2"; }, 20000)) << record(node2);
  }
  std::vector<std::unique_ptr<MasterMachine>> ms_;
};

}  // namespace

TEST_F(FailoverTest, TheAlternateTakesOverAndGivesBackWhenThePrimaryReturns) {
  // The plain machine and the alternate first: the primary's notice then
  // finds their masters listening.
  for (int i = 2; i >= 0; --i) ASSERT_EQ(ms_[i]->start().status, 0) << ms_[i]->name();
  MasterMachine& node1 = *ms_[0];
  MasterMachine& node2 = *ms_[1];
  MasterMachine& node3 = *ms_[2];
  ASSERT_TRUE(node1.waitStarts("negotiator", 1));
  EXPECT_TRUE(node2.starts("negotiator").empty());
  // node1's central manager announced itself: node3's master heard.
  EXPECT_TRUE(waitUntil([&] { return record(node3) == "node1"; }, 20000)) << record(node3);
  // Heartbeats reach the alternate.
  EXPECT_TRUE(waitUntil([&] { return contains(node2.log(), "Received heartbeat from machine = node1"); }, 20000));

  pid_t cm1 = node1.daemonPid("negotiator");
  kill(node1.masterPid(), SIGKILL);
  EXPECT_TRUE(waitUntil([&] { return !mst_test::processAlive(cm1); }, 10000));
  ASSERT_TRUE(node2.waitStarts("negotiator", 1, 90000)) << node2.log();
  EXPECT_TRUE(waitUntil([&] { return record(node2) == "node2"; }, 20000)) << record(node2);
  EXPECT_TRUE(waitUntil([&] { return record(node3) == "node2"; }, 20000)) << record(node3);
  EXPECT_TRUE(waitUntil([&] {
    for (const std::string& mail : node2.mails())
      if (contains(mail, "Central manager recovery took place")) return true;
    return false;
  }));

  // node1 comes back: node2 retires, every record names node1.
  ASSERT_EQ(node1.start().status, 0);
  pid_t cm2 = node2.daemonPid("negotiator");
  EXPECT_TRUE(waitUntil([&] { return !mst_test::processAlive(cm2); }, 30000)) << node2.log();
  EXPECT_TRUE(waitUntil([&] {
    for (const std::string& mail : node2.mails())
      if (contains(mail, "Alternate central manager returned to stand-by state")) return true;
    return false;
  }, 20000));
  for (auto& m : ms_) EXPECT_TRUE(waitUntil([&] { return record(*m) == "node1"; }, 20000)) << m->name() << record(*m);
}

TEST_F(FailoverTest, AnActiveAlternateThatRetiresAtAReconfigurationNamesThePrimaryAgain) {
  MasterMachine& node2 = *ms_[1];
  ASSERT_NO_FATAL_FAILURE(alternateServes());
  pid_t cm2 = node2.daemonPid("negotiator");

  // The reconfiguration retires node2's central manager: it stops, and
  // the record and the log name the primary, not this machine.
  const size_t before = node2.log().size();
  kill(node2.masterPid(), SIGHUP);
  EXPECT_TRUE(waitUntil([&] { return !mst_test::processAlive(cm2); }, 30000)) << node2.log();
  EXPECT_TRUE(waitUntil([&] {
    std::string after = node2.log().substr(before);
    size_t retire = after.find("Alternate central manager node2 will return to stand-by state");
    return retire != std::string::npos && after.find("Switching central manager to node1", retire) != std::string::npos;
  }, 20000)) << node2.log().substr(before);
  EXPECT_TRUE(waitUntil([&] {
    for (const std::string& mail : node2.mails())
      if (contains(mail, "Alternate central manager returned to stand-by state")) return true;
    return false;
  }, 20000));
}

// The version listing on the alternate while it serves: the record that
// chooses the commands' central manager still names the alternate, and its
// central manager runs on.
TEST_F(FailoverTest, AVersionListingOnTheServingAlternateChangesNothing) {
  MasterMachine& node2 = *ms_[1];
  node2.set("BIN", node2.dir() + "/bin");
  node2.configure();
  ASSERT_NO_FATAL_FAILURE(alternateServes());
  pid_t cm2 = node2.daemonPid("negotiator");

  mst_test::RunResult r = node2.start({"-V"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "negotiator 1.0")) << r.out;
  EXPECT_EQ(record(node2), "node2");
  EXPECT_TRUE(mst_test::processAlive(cm2));
  EXPECT_EQ(node2.starts("negotiator").size(), 1u);
}
