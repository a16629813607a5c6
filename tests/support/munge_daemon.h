// The munged the identity tests prove their peers with.
//
// One munged serves the whole test run: CTest starts it before the first
// test and stops it after the last (tests/support/munge_daemon.sh, the
// fixture vd_munge) and gives each test its directory in
// VD_TEST_MUNGE_DIR. A test program run by hand, without CTest, starts a
// private one on first use instead. A test that needs a munged of its own
// (one it stops, or one with another key) makes a MungeDaemon.
#ifndef TESTS_SUPPORT_MUNGE_DAEMON_H
#define TESTS_SUPPORT_MUNGE_DAEMON_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>

#include "tests/support/fixture_required.h"

namespace vd_test {

// How long a munged may take to answer its first request. Generous: under
// a parallel test run on a loaded machine, start-up takes far longer than
// when alone.
constexpr int kMungeReadySeconds = 60;

// A private munged: its key, socket, pid, seed and log files live in a
// temporary directory. It runs as the user running the tests (the key's
// owner), in the foreground as our child, and is stopped by its pid; it
// is killed when the thread that started it ends (PR_SET_PDEATHSIG), so
// start it from a thread that outlives its use (the test's main thread).
class MungeDaemon {
 public:
  MungeDaemon() = default;
  // Stops the daemon when it runs and removes its directory.
  ~MungeDaemon();
  MungeDaemon(const MungeDaemon&) = delete;
  MungeDaemon& operator=(const MungeDaemon&) = delete;

  // Makes a fresh key and starts munged (VD_TEST_MUNGED, else
  // /usr/sbin/munged); returns once a credential can be made and decoded on
  // its socket, within kMungeReadySeconds. "" on success (MUNGE_SOCKET is
  // set then), else the reason (the log's content included).
  std::string start();
  // Stops the daemon: SIGTERM, then SIGKILL when it has not ended within
  // 10 seconds. Leaves MUNGE_SOCKET.
  void stop();

  const std::string& socket() const { return socket_; }
  const std::string& logFile() const { return log_; }
  pid_t pid() const { return pid_; }

 private:
  std::string dir_;
  std::string socket_;
  std::string log_;
  pid_t pid_ = -1;
};

// The munged every test of the program uses: the test run's (set up by
// CTest) when VD_TEST_MUNGE_DIR names it, else a private one started on
// first use. Sets MUNGE_SOCKET. "" when it answers, else why not.
std::string sharedMunge();

// A fixture for tests that need munged: without it, a failure under CI and
// a skip elsewhere, with the reason.
class MungeTest : public ::testing::Test {
 protected:
  void SetUp() override { VD_REQUIRE_FIXTURE(sharedMunge()); }
};

}  // namespace vd_test

#endif
