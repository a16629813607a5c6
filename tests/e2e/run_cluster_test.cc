// scripts/run-cluster.sh, the README's first command, without its
// installation and build: run twice on a loopback block of this test, it
// starts a cluster, proves a job's road and leaves the cluster running;
// the second run stops the first cluster and does it all again.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "commands/tests/command_run.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"

namespace {

class RunClusterTest : public vd_test::TestUsersTest {
 protected:
  void TearDown() override {
    if (run_.empty()) return;
    // What the runs left running: vdctl stop, then signal 9.
    vd_test::CommandSpec s;
    s.args = {run_ + "/bin/vdctl", "stop"};
    s.env = {"VANDL_CONFIG=" + config()};
    if (!processes().empty()) vd_test::runCommand(block_, 1, "/usr/bin/env", s, 60);
    vd_test::waitUntil([&] { return processes().empty(); }, 30);
    for (pid_t pid : processes()) kill(pid, SIGKILL);
    std::string rm = "rm -rf '" + run_ + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
  }

  std::string config() const { return run_ + "/etc/Vandl_config"; }
  std::vector<pid_t> processes() const { return vd_test::processesOf(config(), ""); }

  vd_test::CommandResult runScript() {
    vd_test::CommandSpec s;
    s.args = {VD_RUN_CLUSTER_SCRIPT};
    s.env = {"VD_SKIP_BUILD=1", std::string("VD_BUILD_DIR=") + VD_BUILD_TREE, "VD_RUN_DIR=" + run_,
             "VD_NODE_ADDRESS=" + block_.address(1), "SUDO_USER=" + vd_test::testUser(0).name};
    return vd_test::runCommand(block_, 1, "/bin/bash", s, 480);
  }

  // Holds a loopback block (the script's node1 gets its first address)
  // and the test run's munged.
  vd_test::TestCluster block_{vd_test::ClusterOptions::of(1)};
  std::string run_;
};

// What one run must show and prove.
void expectTheRoad(const vd_test::CommandResult& r) {
  const std::string all = r.out + r.err;
  EXPECT_EQ(r.status, 0) << all;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("The job \"(node1\\.[0-9]+)\" has been submitted"))) << all;
  const std::string step = std::string(m[1]) + ".0";
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n" + std::regex_replace(step, std::regex("\\."), "\\.") + " +"
                                                  + vd_test::testUser(0).name)))
      << "vdq lists " << step << ":\n" << all;
  EXPECT_NE(r.out.find("step " + step + " runs on node1 as " + vd_test::testUser(0).name), std::string::npos) << all;
  EXPECT_NE(r.out.find("  step " + step + " Completed code 0 machines node1 "), std::string::npos) << all;
  EXPECT_NE(r.out.find("Subject:"), std::string::npos) << all;
  EXPECT_NE(r.out.find("To use it:"), std::string::npos) << all;
}

TEST_F(RunClusterTest, RunTwiceItStopsTheFirstClusterAndRunsTheRoadAgain) {
  ASSERT_TRUE(block_.ok()) << block_.why();
  run_ = block_.dir() + "/run";

  vd_test::CommandResult first = runScript();
  expectTheRoad(first);
  std::vector<pid_t> first_cluster = processes();
  EXPECT_FALSE(first_cluster.empty()) << "the cluster is left running";

  vd_test::CommandResult second = runScript();
  EXPECT_NE(second.out.find("Stopping the cluster of an earlier run"), std::string::npos) << second.out;
  expectTheRoad(second);
  for (pid_t pid : first_cluster) {
    std::vector<pid_t> now = processes();
    EXPECT_EQ(std::find(now.begin(), now.end(), pid), now.end()) << "process " << pid << " of the first run still runs";
  }
}

}  // namespace
