// One-shot timers. A Timer posts its event (post_ready) once when its time
// has come; IntervalTimer builds periodic timers on it. All timers of the
// process share one timer thread (or, under a ManualClock, the thread that
// advances the clock), which calls post_ready: an event's post_ready must
// be short and must not wait for another timer.
#ifndef VDAPI_SYNC_TIMER_H
#define VDAPI_SYNC_TIMER_H

#include "vdapi/sync/synchronization_event.h"

namespace vd {
class TimerQueue;
}

class Timer {
 public:
  Timer() = default;
  // Cancels the timer (and waits for a post in progress, see cancel).
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer to post `event` after `ms` milliseconds (divided by
  // TIMER_SCALE; 0 posts at once from the timer thread). Arming an armed
  // timer moves its deadline. The event is not owned and must outlive the
  // post or a cancel. Returns 0, or -1 for ms < 0 or a null event (the
  // timer is left as it was). Any thread.
  int enable(int ms, SynchronizationEvent* event);
  // Disarms the timer. Returns 1 when a pending post was stopped, 0 when
  // none was pending, -1 when the timer was never armed. When the post is
  // being made on another thread at that moment, waits until it is done,
  // so the event may be destroyed after cancel returns. Any thread.
  int cancel();
  // Sleeps `ms` (scaled) on the process clock, the thread control given
  // up meanwhile; the timer is used for it and is idle afterwards. Returns
  // 0; -1 for ms < 0.
  int delay(int ms);

  // -1 never armed, 1 armed, 0 fired or cancelled.
  int state() const;

 private:
  friend class vd::TimerQueue;
  int state_ = -1;                          // under the timer queue's lock
  long long deadline_ = 0;                  // under the timer queue's lock
  unsigned long long seq_ = 0;              // under the timer queue's lock
  SynchronizationEvent* event_ = nullptr;   // under the timer queue's lock
};

namespace vd {

// Sleeps `ms` (scaled) on the process clock with the thread control given
// up. Returns 0; -1 for ms < 0. Any thread.
int sleepMs(int ms);

}  // namespace vd

#endif
