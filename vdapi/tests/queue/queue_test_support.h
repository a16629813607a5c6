// Queue tests' set-up: the configuration of two loopback machines
// (node1 127.0.0.11 is this host, node2 127.0.0.12 the peer), the private
// munged and the peer authentication hooks.
#ifndef VDAPI_TESTS_QUEUE_QUEUE_TEST_SUPPORT_H
#define VDAPI_TESTS_QUEUE_QUEUE_TEST_SUPPORT_H

#include <string>

#include "tests/support/bounded_wait.h"
#include "tests/support/munge_daemon.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_dir.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/queue/machine_queue.h"
#include "vdapi/tests/config/config_test_support.h"

namespace vd_test {

inline const char kPeerAddress[] = "127.0.0.12";  // node2

class QueueTest : public ConfigDir {
 protected:
  // Short back-off (10 ms doubling to 40 ms) and the given idle close and
  // block limit, so that retries and closes happen within a test; undone
  // by TearDown.
  void useFastTimings(int idleCloseMs, int blockLimitMs = QueueTimings().block_limit_ms) {
    QueueTimings t;
    t.backoff_first_ms = 10;
    t.backoff_limit_ms = 40;
    t.idle_close_ms = idleCloseMs;
    t.block_limit_ms = blockLimitMs;
    MachineQueue::setTimings(t);
    fast_ = true;
  }
  void TearDown() override {
    if (fast_) MachineQueue::resetTimings();
    ConfigDir::TearDown();
  }
  void SetUp() override {
    ConfigDir::SetUp();
    VD_REQUIRE_FIXTURE(sharedMunge());
    ASSERT_EQ(config(configFor("node1: type = machine\nnode2: type = machine\n", extraConfig()).c_str(), 0), 0);
    vd::installPeerAuthentication();
  }
  // Lines added to the configuration.
  virtual std::string extraConfig() { return "STREAM_TIMEOUT = 2\nCONNECT_TIMEOUT = 2\n"; }

 private:
  bool fast_ = false;
};

}  // namespace vd_test

#endif
