// The decoding allowance that ordinary peers' records hold at once is
// bounded for the whole daemon: one user's 64 parallel requests, each
// building far more memory than its bytes earn and then waiting for the
// rest of its record, hold at most that user's share, while a daemon and
// another user are served beside them; once they end, nothing stays held.
#include "vdapi/net/decode_allowance.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "tests/support/bounded_wait.h"
#include "vdapi/net/wire_limits.h"
#include "vdapi/tests/framework/hardened_daemon.h"

namespace {

using namespace vd_hardening;

class DecodeAllowanceTest : public HardeningFixture {
 protected:
  vd_test::TempDir programs_;
};

TEST_F(DecodeAllowanceTest, SixtyFourParallelRequestsOfOneUserHoldOnlyItsShare) {
  // The held requests must outlast the test's checks.
  useStreamTimeout(120);
  withDaemon([&](HardenedDaemon& d, int) {
    const std::string client = vd_test::copyForAnyUser(VD_HELLO_CLIENT, programs_.path());
    // Each request builds about 10 MiB beyond what its bytes earn: within
    // one record's allowance, so that alone it would be served.
    int input = -1;
    pid_t attacker = startProgramAs(vd_test::testUser(0), client, {"unix", d.unix_path_, "unfinished", "64"}, &input);
    ASSERT_GT(attacker, 0);

    // The attack holds what one user may hold, never more.
    long long most = 0;
    ASSERT_TRUE(vd_test::waitUntil(
        [&] {
          most = std::max(most, vd::decodeAllowanceHeld());
          return log().find("the decoding allowance of that user or of all users is in use") != std::string::npos &&
                 vd::decodeAllowanceHeld() >= 10LL * 1024 * 1024;
        },
        120))
        << "held " << vd::decodeAllowanceHeld() << "\n"
        << log();
    // A daemon and another user are served meanwhile.
    {
      Client daemon(d.unix_path_);
      ASSERT_TRUE(daemon.ok) << daemon.error;
      EXPECT_EQ(request(daemon.s, kDecode, vd::kProtocolVersion, emptyJobs(100)), 1);
    }
    int none = -1;
    pid_t other = startProgramAs(vd_test::testUser(1), client, {"unix", d.unix_path_, "decode"}, &none);
    ::close(none);
    EXPECT_EQ(vd_test::waitChild(other), 0) << log();
    for (int i = 0; i < 20; ++i) {
      most = std::max(most, vd::decodeAllowanceHeld());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LE(most, vd::kDecodeAllowancePerUser);

    // The attack ends: its records give their allowance back.
    ::close(input);
    EXPECT_EQ(vd_test::waitChild(attacker), 0);
    EXPECT_TRUE(vd_test::waitUntil([] { return vd::decodeAllowanceHeld() == 0; }, 60))
        << "still held: " << vd::decodeAllowanceHeld();
  });
}

}  // namespace
