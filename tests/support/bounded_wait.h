// Bounded waits for tests: every wait ends, with a result the test can
// fail on, however the thing waited for misbehaves.
#ifndef TESTS_SUPPORT_BOUNDED_WAIT_H
#define TESTS_SUPPORT_BOUNDED_WAIT_H

#include <chrono>
#include <functional>
#include <thread>

namespace vd_test {

// Polls `pred` until it holds or `seconds` passed. True when it held.
inline bool waitUntil(const std::function<bool()>& pred, int seconds = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vd_test

#endif
