// The process's queue of armed timers, shared by Timer, the sleeps and the
// ManualClock. Internal to the runtime family.
//
// Under the system clock one thread, started with the first timer, waits
// for the earliest deadline and posts it. Under a ManualClock that thread
// only waits: the thread that advances the clock posts what falls due.
#ifndef VDAPI_SYNC_TIMER_QUEUE_H
#define VDAPI_SYNC_TIMER_QUEUE_H

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

class Timer;
class SynchronizationEvent;

namespace vd {

class TimerQueue {
 public:
  // The one queue; never destroyed, as its thread runs to the end.
  static TimerQueue& get();

  // The bodies of Timer::enable and Timer::cancel (see there).
  int enable(Timer* timer, int ms, SynchronizationEvent* event);
  int cancel(Timer* timer);
  int state(const Timer* timer);

  // Fires, in deadline order, every timer due at or before `until` on the
  // manual clock, setting the clock to each deadline first; then sets it to
  // `until`. `setNow` moves the manual clock. See ManualClock::advance.
  void advanceManual(long long until, void (*setNow)(long long));
  // The clock was swapped: the timer thread looks at its deadlines again.
  void clockChanged();

  // Interval timers count their posts not yet served, so that advancing a
  // manual clock can let the actions it started finish first.
  void postTaken();
  void postServed();

 private:
  TimerQueue() = default;
  void runThread();
  // REQUIRES: m_ held, the earliest entry due. Posts it with m_ released.
  void fireFirst(std::unique_lock<std::mutex>& lk);

  std::mutex m_;
  std::condition_variable changed_cv_;  // the timer thread's wake-up
  std::condition_variable fired_cv_;    // a post in progress ended
  std::condition_variable served_cv_;   // unserved posts reached 0
  std::map<std::pair<long long, unsigned long long>, Timer*> armed_;  // under m_
  unsigned long long next_seq_ = 1;     // under m_
  Timer* firing_ = nullptr;             // under m_
  std::thread::id firing_thread_;       // under m_
  bool thread_started_ = false;         // under m_
  int unserved_ = 0;                    // under m_
};

}  // namespace vd

#endif
