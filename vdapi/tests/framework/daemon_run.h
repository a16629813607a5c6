// Runs a test daemon in the test's own process: its main on the calling
// thread, the test's client on another. Every way such a test could hang
// is bounded:
// - a client that ends without saying how the daemon stops (a failed
//   ASSERT ends its function early) shuts the daemon down at once with
//   kClientFailed, so main returns;
// - a main that has not returned `seconds` after the start, or a client
//   that has not ended `seconds` after main returned, ends the test
//   program with a line naming what it waited for. An in-process daemon
//   blocks the usual signals and cannot be killed apart from the test, so
//   ending the program is the only bounded way out.
#ifndef VDAPI_TESTS_FRAMEWORK_DAEMON_RUN_H
#define VDAPI_TESTS_FRAMEWORK_DAEMON_RUN_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/bounded_wait.h"
#include "vdapi/framework/net_process.h"

namespace vd_test {

// main's result when the client failed and the runner stopped the daemon.
constexpr int kClientFailed = -99;
// The bound of each phase: generous, a loaded machine is slow.
constexpr int kDaemonRunSeconds = 120;

// Ends the test program when `expect`'s phase outlives its bound.
class Watchdog {
 public:
  explicit Watchdog(int seconds) : seconds_(seconds), thread_([this] { run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts the phase `what` ("the daemon's main to return"), bounded anew.
  void expect(const std::string& what) {
    std::lock_guard<std::mutex> hold(lock_);
    what_ = what;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_);
    changed_.notify_all();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!done_) {
      if (what_.empty()) {
        changed_.wait(hold);
        continue;
      }
      if (changed_.wait_until(hold, deadline_) == std::cv_status::timeout && !done_ &&
          std::chrono::steady_clock::now() >= deadline_) {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        fprintf(stderr, "%s.%s: waited %d s for %s; ending the test program\n", test ? test->test_suite_name() : "?",
                test ? test->name() : "?", seconds_, what_.c_str());
        fflush(stderr);
        _exit(1);
      }
    }
  }

  const int seconds_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string what_;  // guarded by lock_
  std::chrono::steady_clock::time_point deadline_;  // guarded by lock_
  bool done_ = false;  // guarded by lock_
  std::thread thread_;
};

// What the client says at its end: stop(code) shuts the daemon down with
// `code`; letItStop() leaves a daemon that stops by itself running.
// Returning without either is the client's failure.
class DaemonRun {
 public:
  explicit DaemonRun(NetProcess& daemon) : daemon_(daemon) {}
  void stop(int code) {
    ended_ = true;
    daemon_.shutdown(code);
  }
  void letItStop() { ended_ = true; }
  bool ended() const { return ended_; }

 private:
  NetProcess& daemon_;
  bool ended_ = false;
};

// Runs `daemon.main` (argv[0] `name`) while `client` runs on its own
// thread; returns main's result.
inline int runDaemon(NetProcess& daemon, const std::function<void(DaemonRun&)>& client,
                     const char* name = "testdaemon", int seconds = kDaemonRunSeconds) {
  Watchdog watchdog(seconds);
  watchdog.expect(std::string(name) + "'s main to return");
  std::thread driver([&] {
    DaemonRun run(daemon);
    client(run);
    if (!run.ended()) daemon.shutdown(kClientFailed);
  });
  std::string arg0 = name;
  char* argv[] = {arg0.data(), nullptr};
  int rc = daemon.main(1, argv);
  watchdog.expect(std::string("the client of ") + name + " to end after main returned");
  driver.join();
  return rc;
}

}  // namespace vd_test

#endif
