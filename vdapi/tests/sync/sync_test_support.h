// Test helpers for the runtime family: bounded waits, so that a failing
// test reports instead of hanging, and a postable flag to wait on.
#ifndef VDAPI_TESTS_SYNC_SYNC_TEST_SUPPORT_H
#define VDAPI_TESTS_SYNC_SYNC_TEST_SUPPORT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "vdapi/sync/synchronization_event.h"
#include "vdapi/sync/thread.h"

namespace vd_test {

constexpr std::chrono::seconds kPatience{20};

// Polls `done` until it is true or `limit` has passed; returns its last value.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A short pause for "has not happened yet" checks: long enough for a
// thread that wrongly goes ahead to be seen doing so.
inline void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

// Counts its posts; waitFor gives up after a real-time limit.
class PostCounter : public SynchronizationEvent {
 public:
  void post_ready() override {
    std::lock_guard<std::mutex> lk(m_);
    posts_++;
    cv_.notify_all();
  }
  bool waitFor(int posts, std::chrono::milliseconds limit = kPatience) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, limit, [&] { return posts_ >= posts; });
  }
  int posts() {
    std::lock_guard<std::mutex> lk(m_);
    return posts_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int posts_ = 0;
};

// Starts `fn` as a thread body (holding the thread control when `flag` is
// non-zero); the result is Thread::start's.
inline int startFn(std::function<void()> fn, int flag, const char* name = "test") {
  auto* f = new std::function<void()>(std::move(fn));
  auto body = [](void* arg) {
    auto* g = static_cast<std::function<void()>*>(arg);
    (*g)();
    delete g;
  };
  int rc = Thread::start(Thread::default_attrs, body, f, flag, name);
  if (rc < 0 && rc != Thread::kQueued) delete f;  // never ran: still ours
  return rc;
}

}  // namespace vd_test

#endif
