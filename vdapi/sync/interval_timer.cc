#include "vdapi/sync/interval_timer.h"

#include "vdapi/sync/blocking_region.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/sync/thread.h"
#include "vdapi/sync/timer_queue.h"

namespace {

std::atomic<SemaphoreConfig*> config_lock{nullptr};

}  // namespace

IntervalTimer::IntervalTimer() {}

IntervalTimer::~IntervalTimer() {
  update_interval(0);
  {
    // From here no post starts another action: the thread leaves instead.
    std::lock_guard<std::mutex> lk(m_);
    dying_ = true;
  }
  wait_till_inactive();
  delete owned_;
  owned_ = nullptr;
  vd::namedUnlock(synch_, "virtual IntervalTimer::~IntervalTimer()", "interval timer synch");
  {
    // The release above lets the thread out of its wait; the synch lock
    // and this object must stay until it is gone.
    vd::BlockingRegion region;
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return !thread_alive_; });
    lk.unlock();
  }
  timer_.cancel();
}

void IntervalTimer::post_ready() {
  {
    std::lock_guard<std::mutex> lk(m_);
    if (thread_alive_ && !dying_ && !posted_) {
      posted_ = true;
      vd::TimerQueue::get().postTaken();
    }
  }
  vd::namedUnlock(synch_, "virtual void IntervalTimer::post_ready()", "interval timer synch");
}

void IntervalTimer::update_interval(int ms) {
  if (ms < 0) ms = 0;
  interval_.store(ms);
  bool start_thread = false;
  {
    std::lock_guard<std::mutex> lk(m_);
    if (dying_ && ms > 0) return;
    if (ms > 0) {
      if (!thread_alive_) {
        thread_alive_ = true;
        start_thread = true;
      }
      // Armed here, not by the thread, so the period counts from this call
      // even when the thread starts late; a post that comes first waits in
      // the synch lock. While an action runs, the thread arms after it.
      if (!active_) armLocked();
    }
  }
  // Not under m_: a cancel waits for a post in progress, which needs m_.
  if (ms == 0) timer_.cancel();
  if (start_thread) startThread();
}

void IntervalTimer::wakeup() {
  bool start_thread = false;
  {
    std::lock_guard<std::mutex> lk(m_);
    if (dying_) return;
    if (!thread_alive_) {
      thread_alive_ = true;
      start_thread = true;
    }
  }
  // The period starts again after the action.
  timer_.cancel();
  if (start_thread) startThread();
  post_ready();
}

void IntervalTimer::wait_till_inactive() {
  vd::BlockingRegion region;
  std::unique_lock<std::mutex> lk(m_);
  cv_.wait(lk, [&] { return active_ == 0; });
  lk.unlock();
}

void IntervalTimer::setConfigLock(SemaphoreConfig* lock) { config_lock.store(lock); }

void IntervalTimer::armLocked() {
  const int ms = interval_.load();
  if (ms > 0 && !dying_) timer_.enable(ms, this);
}

void IntervalTimer::startThread() {
  const int rc = Thread::start(Thread::default_attrs, &IntervalTimer::threadBody, this, 0, "IntervalTimer");
  if (rc >= 0 || rc == Thread::kQueued) return;
  // No thread: the timer stays without one until it is armed or woken
  // again (the failure is logged by the start).
  std::lock_guard<std::mutex> lk(m_);
  thread_alive_ = false;
  if (posted_) {
    posted_ = false;
    vd::TimerQueue::get().postServed();
  }
  cv_.notify_all();
}

void IntervalTimer::threadBody(void* timer) { static_cast<IntervalTimer*>(timer)->run(); }

void IntervalTimer::run() {
  {
    std::lock_guard<std::mutex> lk(m_);
    Thread* me = Thread::currentThread();
    thread_ = me ? me->number() : -1;
  }
  for (;;) {
    synch_.p();  // the end of a period, a wakeup, or the destructor
    bool was_posted;
    {
      std::lock_guard<std::mutex> lk(m_);
      was_posted = posted_;
      posted_ = false;
      if (dying_) {
        if (was_posted) vd::TimerQueue::get().postServed();
        thread_ = -1;
        thread_alive_ = false;
        cv_.notify_all();  // under m_: the destructor frees m_ once it sees this
        return;
      }
      active_ = 1;
    }
    Thread::gainControl();
    SemaphoreConfig* config = lock_needed() ? config_lock.load() : nullptr;
    if (config) vd::configLock(*config, vd::LockMode::kRead, "void IntervalTimer::run()");
    IntervalAction();
    if (config) vd::configUnlock(*config, "void IntervalTimer::run()");
    Thread::loseControl();
    {
      std::lock_guard<std::mutex> lk(m_);
      active_ = 0;
      armLocked();
      cv_.notify_all();
      if (was_posted) vd::TimerQueue::get().postServed();
    }
  }
}
