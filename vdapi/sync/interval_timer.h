// The base of every periodic timer of a daemon. A subclass gives the
// periodic work (IntervalAction); update_interval arms, re-times and stops
// it. An armed timer holds no thread while it waits: when the period is
// over the Timer posts it (post_ready), which starts the action on a pool
// thread holding the thread control; the next period is armed once the
// action has returned, so actions of one timer never overlap and a long
// action delays, never doubles, the next.
#ifndef VDAPI_SYNC_INTERVAL_TIMER_H
#define VDAPI_SYNC_INTERVAL_TIMER_H

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "vdapi/sync/semaphore.h"
#include "vdapi/sync/synchronization_event.h"
#include "vdapi/sync/timer.h"

class IntervalTimer : public SynchronizationEvent {
 public:
  IntervalTimer();
  // In order: stops the timer (update_interval(0)); waits until no action
  // runs (wait_till_inactive); deletes the owned object; then cancels the
  // Timer, waiting for a post in progress. A timer destroyed during its action thus
  // waits for the action. The subclass part is gone by then: a subclass
  // whose action uses its own members stops the timer and waits in its own
  // destructor. REQUIRES: not called from the timer's own action.
  ~IntervalTimer() override;

  // Starts the action on a pool thread, or, while one runs, one more action
  // right after it (posts meanwhile coalesce). Called by the Timer at the
  // end of a period; short.
  void post_ready() override;
  // Sets the period in milliseconds (divided by TIMER_SCALE when armed)
  // and restarts it from now; 0 stops the timer (a running action ends
  // normally). A negative value is taken as 0. Any thread.
  virtual void update_interval(int ms);
  // 1 when the action must also hold the configuration lock for read (see
  // setConfigLock). The default answers 0.
  virtual int lock_needed() { return 0; }
  // The periodic work, on a pool thread with the thread control held.
  // The base does nothing (a call that races with destruction is harmless).
  virtual void IntervalAction() {}

  // Runs the action at once (on a pool thread) and starts the period
  // again after it; on a stopped timer the action runs once. Any thread.
  void wakeup();
  // Returns once no action of this timer runs. Gives the thread control
  // up while it waits. REQUIRES: not called from this timer's action.
  void wait_till_inactive();
  // The current period in milliseconds as set (unscaled); 0 when stopped.
  int interval() const { return interval_.load(); }

  // The framework's configuration lock, taken for read around the actions
  // of timers whose lock_needed answers 1. Set once during start-up; null
  // (the default) takes no lock.
  static void setConfigLock(SemaphoreConfig* lock);

 protected:
  // The period. A subclass may write it directly; the new value applies
  // from the period after the running action.
  std::atomic<int> interval_{0};
  // An object the timer owns; deleted by the destructor after the last
  // action. Null when none.
  SynchronizationEvent* owned_ = nullptr;

 private:
  static void actionBody(void* timer);
  void runActions();
  void armLocked();  // REQUIRES: m_ held

  std::mutex m_;
  std::condition_variable cv_;
  int active_ = 0;      // under m_: an action runs or its start is queued
  bool dying_ = false;  // under m_
  bool again_ = false;  // under m_: a post came during the action
  Timer timer_;
};

#endif
