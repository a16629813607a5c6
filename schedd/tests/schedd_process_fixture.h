// A test of one real queue daemon at node1 of a test cluster, spoken to
// by scripted peers. The test makes `cluster_` (its own options) before
// startSchedd; TearDown stops the daemon with SIGTERM.
#ifndef SCHEDD_TESTS_SCHEDD_PROCESS_FIXTURE_H
#define SCHEDD_TESTS_SCHEDD_PROCESS_FIXTURE_H

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/bounded_wait.h"
#include "tests/support/test_cluster.h"
#include "tests/support/vdpeer_process.h"

namespace schedd_test {

class ScheddProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (schedd_) {
      schedd_->signal(SIGTERM);
      schedd_->waitExit(30);
    }
  }
  // A scripted peer on machine `i`, kept until the test ends.
  vd_test::VdPeerProcess& peer(int i, const std::vector<std::string>& args = {}) {
    peers_.push_back(std::make_unique<vd_test::VdPeerProcess>(*cluster_, i, args));
    EXPECT_TRUE(peers_.back()->ok());
    return *peers_.back();
  }
  // Starts node1's queue daemon and waits until its stream port listens.
  void startSchedd() {
    schedd_ = cluster_->startDaemon(1, VD_TEST_BIN_DIR "/Vandl_schedd");
    ASSERT_NE(schedd_, nullptr);
    ASSERT_EQ(cluster_->waitForLog(1, "SCHEDD", "VANDL_SCHEDD STARTING UP"), "");
    ASSERT_EQ(cluster_->waitForPort(1, 9605), "");
  }
  std::string log() { return vd_test::TestCluster::read(cluster_->logFile(1, "SCHEDD")); }
  // Waits up to `seconds` for the daemon's log to hold `text`.
  bool logHas(const std::string& text, int seconds = 30) {
    return vd_test::waitUntil([&] { return log().find(text) != std::string::npos; }, seconds);
  }

  std::unique_ptr<vd_test::TestCluster> cluster_;
  vd_test::ClusterProgram* schedd_ = nullptr;
  std::vector<std::unique_ptr<vd_test::VdPeerProcess>> peers_;
};

}  // namespace schedd_test

#endif  // SCHEDD_TESTS_SCHEDD_PROCESS_FIXTURE_H
