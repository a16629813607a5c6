#include "vdapi/sync/event.h"

#include <chrono>

#include "vdapi/sync/blocking_region.h"

Event::Event() {}

Event::~Event() {
  lock_.p();
  {
    std::lock_guard<std::mutex> lk(m_);
    if (!posted_) {
      code_ = -1;
      posted_ = 1;
      cv_.notify_all();
    }
  }
  lock_.v();
  // A woken waiter still reads the code and the mutex on its way out of
  // wait(); the memory may go only when the last one has left.
  std::unique_lock<std::mutex> lk(m_);
  cv_.wait(lk, [&] { return waiters_ == 0; });
}

void Event::post_ready() {
  lock_.p();
  if (!posted()) do_post(0);
  lock_.v();
}

void Event::do_post(int code) {
  std::lock_guard<std::mutex> lk(m_);
  if (posted_) return;
  code_ = code;
  posted_ = 1;
  cv_.notify_all();
}

int Event::wait() {
  std::unique_lock<std::mutex> lk(m_);
  if (posted_) return code_;
  waiters_++;
  lk.unlock();
  int code;
  {
    vd::BlockingRegion region;
    lk.lock();
    cv_.wait(lk, [&] { return posted_ != 0; });
    code = code_;
    waiters_--;
    // Wakes the destructor when it waits for the last waiter to leave.
    if (waiters_ == 0) cv_.notify_all();
    lk.unlock();
  }
  return code;
}

int Event::waitFor(int timeout_ms, int* code) {
  std::unique_lock<std::mutex> lk(m_);
  int posted = posted_, got = code_;
  if (!posted) {
    waiters_++;
    lk.unlock();
    vd::BlockingRegion region;
    lk.lock();
    cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0), [&] { return posted_ != 0; });
    posted = posted_;
    got = code_;
    waiters_--;
    // Read before the count falls: the destructor may free the event then.
    if (waiters_ == 0) cv_.notify_all();
    lk.unlock();
  }
  if (posted && code) *code = got;
  return posted;
}

int Event::posted() const {
  std::lock_guard<std::mutex> lk(m_);
  return posted_;
}

int Event::code() const {
  std::lock_guard<std::mutex> lk(m_);
  return code_;
}
