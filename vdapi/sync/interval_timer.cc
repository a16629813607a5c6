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
    // From here no post starts another action.
    std::lock_guard<std::mutex> lk(m_);
    dying_ = true;
  }
  wait_till_inactive();
  delete owned_;
  owned_ = nullptr;
  // Waits for a post in progress, which finds the timer dying.
  timer_.cancel();
}

void IntervalTimer::post_ready() {
  std::lock_guard<std::mutex> lk(m_);
  if (dying_) return;
  if (active_) {
    // Served by one more action as soon as the running one returns; posts
    // that come meanwhile coalesce into it.
    if (!again_) {
      again_ = true;
      vd::TimerQueue::get().postTaken();
    }
    return;
  }
  active_ = 1;
  vd::TimerQueue::get().postTaken();
  // The period's action on a pool thread, which is given back when the
  // action returns: an armed timer holds no thread while it waits.
  const int rc = Thread::start(Thread::default_attrs, &IntervalTimer::actionBody, this, 1, "IntervalTimer");
  if (rc >= 0 || rc == Thread::kQueued) return;
  // No thread (the start logged why): this period's action is lost and the
  // next period is armed, so the timer goes on trying.
  active_ = 0;
  armLocked();
  cv_.notify_all();
  vd::TimerQueue::get().postServed();
}

void IntervalTimer::update_interval(int ms) {
  if (ms < 0) ms = 0;
  interval_.store(ms);
  {
    std::lock_guard<std::mutex> lk(m_);
    if (dying_ && ms > 0) return;
    // Armed here, so the period counts from this call. While an action
    // runs, the next period is armed after it.
    if (ms > 0 && !active_) armLocked();
  }
  // Not under m_: a cancel waits for a post in progress, which needs m_.
  if (ms == 0) timer_.cancel();
}

void IntervalTimer::wakeup() {
  {
    std::lock_guard<std::mutex> lk(m_);
    if (dying_) return;
  }
  // The period starts again after the action.
  timer_.cancel();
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

void IntervalTimer::actionBody(void* timer) { static_cast<IntervalTimer*>(timer)->runActions(); }

void IntervalTimer::runActions() {
  // The thread control is held here (started with flag 1).
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(m_);
      if (dying_) {
        // A start queued at the thread limit that ran after the end began.
        active_ = 0;
        if (again_) {
          again_ = false;
          vd::TimerQueue::get().postServed();
        }
        cv_.notify_all();  // under m_: the destructor frees m_ once it sees this
        vd::TimerQueue::get().postServed();
        return;
      }
    }
    SemaphoreConfig* config = lock_needed() ? config_lock.load() : nullptr;
    if (config) vd::configLock(*config, vd::LockMode::kRead, "void IntervalTimer::run()");
    IntervalAction();
    if (config) vd::configUnlock(*config, "void IntervalTimer::run()");
    std::lock_guard<std::mutex> lk(m_);
    if (again_ && !dying_) {
      // A post came during the action: it is served by one more action, on
      // this thread; the one just ended is served now.
      again_ = false;
      vd::TimerQueue::get().postServed();
      continue;
    }
    if (again_) {
      again_ = false;
      vd::TimerQueue::get().postServed();
    }
    active_ = 0;
    armLocked();
    cv_.notify_all();  // under m_: nothing touches the timer after this block
    vd::TimerQueue::get().postServed();
    return;
  }
}
