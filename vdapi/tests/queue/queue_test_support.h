// Queue tests' set-up: the configuration of two loopback machines
// (node1 127.0.0.11 is this host, node2 127.0.0.12 the peer), the private
// munged and the peer authentication hooks.
#ifndef VDAPI_TESTS_QUEUE_QUEUE_TEST_SUPPORT_H
#define VDAPI_TESTS_QUEUE_QUEUE_TEST_SUPPORT_H

#include <string>

#include "tests/support/munge_daemon.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_dir.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/tests/config/config_test_support.h"

namespace vd_test {

inline const char kPeerAddress[] = "127.0.0.12";  // node2

class QueueTest : public ConfigDir {
 protected:
  void SetUp() override {
    ConfigDir::SetUp();
    std::string reason = sharedMunge();
    if (!reason.empty()) GTEST_SKIP() << reason;
    ASSERT_EQ(config(configFor("node1: type = machine\nnode2: type = machine\n", extraConfig()).c_str(), 0), 0);
    vd::installPeerAuthentication();
  }
  // Lines added to the configuration.
  virtual std::string extraConfig() { return "STREAM_TIMEOUT = 2\nCONNECT_TIMEOUT = 2\n"; }
};

}  // namespace vd_test

#endif
