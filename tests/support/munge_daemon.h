// A private munged for the tests of one program: its key, socket, pid,
// seed and log files live in a temporary directory, and MUNGE_SOCKET
// points the library at it. It runs as the user running the tests (the
// key's owner), in the foreground as our child, and is stopped by its pid.
#ifndef TESTS_SUPPORT_MUNGE_DAEMON_H
#define TESTS_SUPPORT_MUNGE_DAEMON_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>

namespace vd_test {

class MungeDaemon {
 public:
  MungeDaemon() = default;
  // Stops the daemon when it runs and removes its directory.
  ~MungeDaemon();
  MungeDaemon(const MungeDaemon&) = delete;
  MungeDaemon& operator=(const MungeDaemon&) = delete;

  // Makes a fresh key and starts munged; returns once a credential can be
  // made and decoded, within 10 seconds. "" on success (MUNGE_SOCKET is set
  // then), else the reason (the log's content included).
  std::string start();
  // Stops the daemon (SIGTERM, then waits for it). Leaves MUNGE_SOCKET.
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

// The munged shared by every test of the program, started on first use.
// "" when it runs, else why not.
std::string sharedMunge();

// A fixture for tests that need munged: skipped, with the reason, when it
// cannot be started (munged missing).
class MungeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = sharedMunge();
    if (!reason.empty()) GTEST_SKIP() << reason;
  }
};

}  // namespace vd_test

#endif
