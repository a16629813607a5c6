// The base of every periodic timer of a daemon. A subclass gives the
// periodic work (IntervalAction); update_interval arms, re-times and stops
// it. Each armed timer has a thread of its own: it waits on the timer's
// "interval timer synch" lock, which the Timer releases (post_ready) when
// the period is over, runs the action holding the thread control, and arms
// the next period once the action has returned, so actions of one timer
// never overlap and a long action delays, never doubles, the next.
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
  // runs (wait_till_inactive); deletes the owned object; releases the synch
  // lock (traced), which lets the timer's thread end, and waits for it to
  // end; then cancels the Timer. A timer destroyed during its action thus
  // waits for the action. The subclass part is gone by then: a subclass
  // whose action uses its own members stops the timer and waits in its own
  // destructor. REQUIRES: not called from the timer's own action.
  ~IntervalTimer() override;

  // Releases the synch lock once (traced): the timer's thread runs the
  // action. Called by the Timer at the end of a period.
  void post_ready() override;
  // Sets the period in milliseconds (divided by TIMER_SCALE when armed)
  // and restarts it from now; 0 stops the timer (a running action ends
  // normally). Starts the timer's thread when needed. A negative value is
  // taken as 0. Any thread.
  virtual void update_interval(int ms);
  // 1 when the action must also hold the configuration lock for read (see
  // setConfigLock). The default answers 0.
  virtual int lock_needed() { return 0; }
  // The periodic work, on the timer's thread with the thread control held.
  // The base does nothing (a call that races with destruction is harmless).
  virtual void IntervalAction() {}

  // Runs the action at once (on the timer's thread) and starts the period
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
  static void threadBody(void* timer);
  void run();
  void startThread();
  void armLocked();  // REQUIRES: m_ held

  std::mutex m_;
  std::condition_variable cv_;
  int active_ = 0;             // under m_: an action runs
  int thread_ = -1;            // under m_: the timer thread's number, -1 none
  bool thread_alive_ = false;  // under m_
  bool dying_ = false;         // under m_
  bool posted_ = false;        // under m_: a post not yet served
  Timer timer_;
  Semaphore synch_{0, 0};      // "interval timer synch", taken at birth
};

#endif
