// The process clock and the interval scale.
//
// Every timer, time-out, back-off, sleep and time stamp of the library
// reads the time through vd::Clock, so a test can install a ManualClock and
// move time by hand. TIMER_SCALE (vd::setTimerScale) divides every interval
// the library schedules, so a whole cluster can run hours of timers in
// seconds; times written to the wire and to files stay real times.
#ifndef VDAPI_SYNC_CLOCK_H
#define VDAPI_SYNC_CLOCK_H

#include <ctime>

namespace vd {

class Clock {
 public:
  virtual ~Clock() = default;

  // Seconds since the epoch on the installed clock. Any thread.
  static time_t now();
  // Milliseconds on a clock that never goes back (an arbitrary origin).
  // Every deadline of the library is on this scale. Any thread.
  static long long monotonic();
  // True while a ManualClock is installed.
  static bool manual();

 protected:
  virtual time_t epochSeconds() const = 0;
  virtual long long monotonicMs() const = 0;
  // Makes `clock` the process clock (null: the system clock). Install
  // before any timer is armed: deadlines already queued were taken on the
  // clock they were armed on.
  static void install(Clock* clock);
};

// A clock that moves only when told, for tests. Constructing one installs
// it as the process clock; destroying it puts the system clock back. One
// at a time.
class ManualClock : public Clock {
 public:
  // `start` is the epoch time it shows first.
  explicit ManualClock(time_t start = time(nullptr));
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // Moves the time forward by `ms` (unscaled) and fires every timer that
  // falls due on the way, at its own deadline and in deadline order, on
  // the calling thread; after each it lets the interval timer actions it
  // started finish (waiting at most 10 s of real time for them) before it
  // goes on, so a periodic timer fires once per period passed. Sleepers
  // whose time has come wake. REQUIRES: not called from a timer action.
  void advance(long long ms);

 protected:
  time_t epochSeconds() const override;
  long long monotonicMs() const override;

 private:
  const time_t start_;
  long long base_ms_ = 0;  // the monotonic time at start_
};

// Sets TIMER_SCALE. Returns 0, or -1 (the scale unchanged) for a value
// below 1. A scale other than 1 is logged at D_ALWAYS. The configuration
// reader calls it when it reads TIMER_SCALE; programs without a
// configuration keep 1. Applies to intervals armed after the call.
int setTimerScale(int scale);
int timerScale();
// `ms` divided by the scale: 0 stays 0, anything above 0 is at least 1.
// For every interval the library schedules (timers, sleeps, back-offs,
// time-outs); a negative value is returned unchanged.
int scaleInterval(int ms);

}  // namespace vd

#endif
