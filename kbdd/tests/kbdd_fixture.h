// The keyboard daemon under test: the machine daemon's two-machine test
// cluster (node2 runs the real Vandl_startd), an X server of the test's own
// and Vandl_kbdd started on node2 as the master starts it (-f -c <COMM>),
// polling every second.
#ifndef KBDD_TESTS_KBDD_FIXTURE_H
#define KBDD_TESTS_KBDD_FIXTURE_H

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "startd/tests/startd_fixture.h"
#include "tests/support/x_server.h"

namespace kbdd_test {

// The lines the tests count.
inline const char kNotIdle[] = "Not idle\n";
inline const char kReported[] = "Keyboard activity reported.\n";
inline const char kAttempt[] = "Attempting to connect to X server on";
inline const char kIdleTime[] = "screen saver idle time = ";

// How often `what` occurs in `text`.
int countOf(const std::string& text, const std::string& what);

class KbddTest : public startd_test::StartdTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes node2's stanza: POLLING_FREQUENCY 1, POLLS_PER_UPDATE 1,
  // KBDD_DISPLAY = display_, then `extra` (whose lines win). "" or why not.
  std::string setStanza(const std::string& extra = "");
  // setStanza, the machine daemon, then the keyboard daemon up to its
  // banner. "" or why not.
  std::string startBoth(const std::string& extra = "");
  // The keyboard daemon alone, with the stanza as it stands.
  std::string startKbdd();

  std::string kbddLog() const { return vd_test::TestCluster::read(cluster_->logFile(2, "KBDD")); }
  std::string startdLog() const { return vd_test::TestCluster::read(cluster_->logFile(2, "STARTD")); }
  int kbddCount(const std::string& what) const { return countOf(kbddLog(), what); }
  int startdCount(const std::string& what) const { return countOf(startdLog(), what); }
  // Waits until the keyboard daemon's log holds `what` at least `n` times.
  // "" or what was waited for, with the log's end.
  std::string waitKbdd(const std::string& what, int n, double seconds = 60);
  // Waits until the machine daemon's log holds `what` at least `n` times.
  std::string waitStartd(const std::string& what, int n, double seconds = 60);
  // Waits for `n` more occurrences of `what` in the keyboard daemon's log
  // and returns the seconds between each one and the next (n - 1 gaps);
  // empty when they did not come within `seconds`.
  std::vector<double> gapsOf(const std::string& what, int n, double seconds = 120);
  // Waits until the server's idle time, as a tick logs it, is at least
  // `seconds`: the server's first period (its idle time counts from its
  // start) is then over. "" or why not.
  std::string waitIdle(int seconds);

  // Types a key every 200 ms on the server until stopTyping.
  void startTyping();
  void stopTyping();

  vd_test::XServer x_;
  std::string display_;  // KBDD_DISPLAY; the server's unless a test says
  vd_test::ClusterProgram* kbdd_ = nullptr;

 private:
  std::thread typist_;
  std::atomic<bool> typing_{false};
};

}  // namespace kbdd_test

#endif
