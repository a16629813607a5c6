#include "vdapi/sync/timer_queue.h"

#include <chrono>
#include <system_error>

#include "vdapi/log/dprintf.h"
#include "vdapi/sync/blocking_region.h"
#include "vdapi/sync/clock.h"
#include "vdapi/sync/synchronization_event.h"
#include "vdapi/sync/timer.h"

namespace vd {

namespace {

// How long advancing a manual clock waits for the actions of one firing.
constexpr std::chrono::seconds kSettleLimit{10};

}  // namespace

TimerQueue& TimerQueue::get() {
  static TimerQueue* queue = new TimerQueue;
  return *queue;
}

int TimerQueue::enable(Timer* timer, int ms, SynchronizationEvent* event) {
  if (ms < 0 || !event) return -1;
  std::lock_guard<std::mutex> lk(m_);
  if (!thread_started_) {
    try {
      std::thread(&TimerQueue::runThread, this).detach();
      thread_started_ = true;
    } catch (const std::system_error& e) {
      dprintfx(D_ALWAYS, "Unable to start the timer thread: %s\n", e.what());
      return -1;
    }
  }
  if (timer->state_ == 1) armed_.erase({timer->deadline_, timer->seq_});
  timer->deadline_ = Clock::monotonic() + scaleInterval(ms);
  timer->seq_ = next_seq_++;
  timer->event_ = event;
  timer->state_ = 1;
  armed_.emplace(std::make_pair(timer->deadline_, timer->seq_), timer);
  changed_cv_.notify_one();
  return 0;
}

int TimerQueue::cancel(Timer* timer) {
  std::unique_lock<std::mutex> lk(m_);
  if (timer->state_ == -1) return -1;
  int rc = 0;
  if (timer->state_ == 1) {
    armed_.erase({timer->deadline_, timer->seq_});
    timer->state_ = 0;
    rc = 1;
  }
  // A post of this timer that is being made elsewhere must end before the
  // caller may destroy the event; from within that post there is nothing
  // to wait for.
  if (firing_ == timer && firing_thread_ != std::this_thread::get_id()) {
    lk.unlock();
    BlockingRegion region;
    lk.lock();
    fired_cv_.wait(lk, [&] { return firing_ != timer; });
    lk.unlock();
  }
  return rc;
}

int TimerQueue::state(const Timer* timer) {
  std::lock_guard<std::mutex> lk(m_);
  return timer->state_;
}

void TimerQueue::fireFirst(std::unique_lock<std::mutex>& lk) {
  auto it = armed_.begin();
  Timer* timer = it->second;
  armed_.erase(it);
  timer->state_ = 0;
  SynchronizationEvent* event = timer->event_;
  firing_ = timer;
  firing_thread_ = std::this_thread::get_id();
  lk.unlock();
  event->post_ready();
  lk.lock();
  firing_ = nullptr;
  fired_cv_.notify_all();
}

void TimerQueue::runThread() {
  std::unique_lock<std::mutex> lk(m_);
  for (;;) {
    // Under a manual clock the deadlines are the advancing thread's to
    // post; this thread waits for the system clock to come back.
    if (armed_.empty() || Clock::manual()) {
      changed_cv_.wait(lk);
      continue;
    }
    const long long deadline = armed_.begin()->first.first;
    const long long now = Clock::monotonic();
    if (deadline <= now) {
      fireFirst(lk);
      continue;
    }
    changed_cv_.wait_for(lk, std::chrono::milliseconds(deadline - now));
  }
}

void TimerQueue::advanceManual(long long until, void (*setNow)(long long)) {
  BlockingRegion region;  // the actions need the control to finish
  std::unique_lock<std::mutex> lk(m_);
  while (!armed_.empty() && armed_.begin()->first.first <= until) {
    const long long deadline = armed_.begin()->first.first;
    if (deadline > Clock::monotonic()) setNow(deadline);
    fireFirst(lk);
    served_cv_.wait_for(lk, kSettleLimit, [&] { return unserved_ == 0; });
  }
  if (until > Clock::monotonic()) setNow(until);
  lk.unlock();
}

void TimerQueue::clockChanged() {
  std::lock_guard<std::mutex> lk(m_);
  changed_cv_.notify_all();
}

void TimerQueue::postTaken() {
  std::lock_guard<std::mutex> lk(m_);
  unserved_++;
}

void TimerQueue::postServed() {
  std::lock_guard<std::mutex> lk(m_);
  if (--unserved_ == 0) served_cv_.notify_all();
}

}  // namespace vd
