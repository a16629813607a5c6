/*
 * Hands arming, disarming and state queries to the process's one timer queue, and builds a
 * blocking delay from an event on the stack that the queue posts.
 */
#include "vdapi/sync/timer.h"

#include "vdapi/sync/event.h"
#include "vdapi/sync/timer_queue.h"

Timer::~Timer() { cancel(); }

int Timer::enable(int ms, SynchronizationEvent* event) { return vd::TimerQueue::get().enable(this, ms, event); }

int Timer::cancel() { return vd::TimerQueue::get().cancel(this); }

int Timer::delay(int ms) {
  if (ms < 0) return -1;
  Event done;
  if (enable(ms, &done) != 0) return -1;
  done.wait();
  return 0;
}

int Timer::state() const { return vd::TimerQueue::get().state(this); }

namespace vd {

int sleepMs(int ms) {
  Timer timer;
  return timer.delay(ms);
}

}  // namespace vd
