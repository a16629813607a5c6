// The decoding allowance that ordinary peers' records hold at once is
// bounded for the whole daemon: one user's 64 parallel requests, each
// building far more memory than its bytes earn and then waiting for the
// rest of its record, hold at most that user's share, while a daemon and
// another user are served beside them; once they end, nothing stays held.
#include <fcntl.h>

#include <algorithm>
#include <memory>

#include "tests/support/bounded_wait.h"

#include "vdapi/net/decode_allowance.h"
#include "vdapi/net/wire_limits.h"
#include "vdapi/tests/framework/hardened_daemon.h"

namespace {

using namespace vd_hardening;

class DecodeAllowanceTest : public HardeningFixture {};

// The big-endian words of `ws`.
void putWords(std::vector<char>& out, std::initializer_list<unsigned int> ws) {
  for (unsigned int w : ws) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(w >> shift));
  }
}

// A record fragment that is not the last one: the header of kDecode and
// the start of a vector announcing a million empty jobs, `sent` of them
// there. The daemon decodes them and waits for the rest.
std::vector<char> unfinishedRequest(int sent) {
  std::vector<char> body;
  putWords(body, {static_cast<unsigned int>(kDecode), static_cast<unsigned int>(vd::kProtocolVersion), 0});
  putWords(body, {kTypeElementVector, 1000000});
  for (int i = 0; i < sent; ++i) putWords(body, {kTypeJob, static_cast<unsigned int>(vd::kEndTag)});
  std::vector<char> out;
  putWords(out, {static_cast<unsigned int>(body.size())});  // no last-fragment bit
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST_F(DecodeAllowanceTest, SixtyFourParallelRequestsOfOneUserHoldOnlyItsShare) {
  // Each request builds about 10 MiB beyond what its bytes earn: within
  // one record's allowance, so that alone it would be served.
  const long long perJob = static_cast<long long>(sizeof(Job)) - 8 * vd::kDecodeMemoryPerByte;
  ASSERT_GT(perJob, 0);
  const int jobs = static_cast<int>(10LL * 1024 * 1024 / perJob);
  const std::vector<char> attack = unfinishedRequest(jobs);
  // The held requests must outlast the test's checks.
  useStreamTimeout(120);
  withDaemon([&](HardenedDaemon& d, int) {
    std::string unix_path = d.unix_path_;
    int stop[2];
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    pid_t attacker = vd_test::startAs(vd_test::testUser(0), [&] {
      ::close(stop[1]);
      std::vector<std::unique_ptr<Client>> clients;
      std::vector<std::thread> senders;
      for (int i = 0; i < 64; ++i) clients.push_back(std::make_unique<Client>(unix_path));
      for (auto& c : clients) {
        if (!c->ok) return 10;
        senders.emplace_back([&attack, fd = c->fd] {
          (void)!::send(fd, attack.data(), attack.size(), MSG_NOSIGNAL);
        });
      }
      for (std::thread& t : senders) t.join();
      char byte;
      (void)!::read(stop[0], &byte, 1);  // until the test has seen enough
      return 0;
    });
    ::close(stop[0]);

    // The attack holds what one user may hold, never more.
    long long most = 0;
    ASSERT_TRUE(vd_test::waitUntil(
        [&] {
          most = std::max(most, vd::decodeAllowanceHeld());
          return log().find("the decoding allowance of that user or of all users is in use") != std::string::npos &&
                 vd::decodeAllowanceHeld() >= 10LL * 1024 * 1024;
        },
        120))
        << "held " << vd::decodeAllowanceHeld() << "\n" << log();
    // A daemon and another user are served meanwhile.
    {
      Client daemon(unix_path);
      ASSERT_TRUE(daemon.ok) << daemon.error;
      EXPECT_EQ(request(daemon.s, kDecode, vd::kProtocolVersion, emptyJobs(100)), 1);
    }
    pid_t other = vd_test::startAs(vd_test::testUser(1), [&] {
      Client fine(unix_path);
      return fine.ok && request(fine.s, kDecode, vd::kProtocolVersion, emptyJobs(100)) == 1 ? 0 : 1;
    });
    EXPECT_EQ(vd_test::waitChild(other), 0) << log();
    for (int i = 0; i < 20; ++i) {
      most = std::max(most, vd::decodeAllowanceHeld());
      vd::sleepMs(50);
    }
    EXPECT_LE(most, vd::kDecodeAllowancePerUser);

    // The attack ends: its records give their allowance back.
    ::close(stop[1]);
    EXPECT_EQ(vd_test::waitChild(attacker), 0);
    EXPECT_TRUE(vd_test::waitUntil([] { return vd::decodeAllowanceHeld() == 0; }, 60))
        << "still held: " << vd::decodeAllowanceHeld();
  });
}

}  // namespace
