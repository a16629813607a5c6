/*
 * Answers time queries through one atomic pointer: while it is null the system clocks answer,
 * otherwise the installed object does. The manual time sits in a file-level atomic, so the plain
 * function setManualNow can be handed to the timer queue to move it. The interval scale is
 * separate state and does not alter the times returned.
 */
#include "vdapi/sync/clock.h"

#include <atomic>
#include <chrono>

#include "vdapi/log/dprintf.h"
#include "vdapi/sync/timer_queue.h"

namespace vd {

namespace {

std::atomic<Clock*> installed_clock{nullptr};
std::atomic<long long> manual_ms{0};  // the ManualClock's monotonic time
std::atomic<int> timer_scale{1};

long long systemMonotonic() {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  return duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void setManualNow(long long ms) { manual_ms.store(ms); }

}  // namespace

time_t Clock::now() {
  Clock* c = installed_clock.load();
  return c ? c->epochSeconds() : time(nullptr);
}

long long Clock::monotonic() {
  Clock* c = installed_clock.load();
  return c ? c->monotonicMs() : systemMonotonic();
}

bool Clock::manual() { return installed_clock.load() != nullptr; }

void Clock::install(Clock* clock) {
  installed_clock.store(clock);
  // Comes after the store, so time read in response is already the new clock's.
  TimerQueue::get().clockChanged();
}

// The manual time starts where the system's monotonic time stands, so a
// deadline taken just before the switch is not far in the past or future.
ManualClock::ManualClock(time_t start) : start_(start) {
  manual_ms.store(systemMonotonic());
  base_ms_ = manual_ms.load();
  // Last, because other threads may read manual_ms through the clock once it is installed.
  install(this);
}

ManualClock::~ManualClock() { install(nullptr); }

void ManualClock::advance(long long ms) {
  if (ms < 0) return;
  TimerQueue::get().advanceManual(manual_ms.load() + ms, &setManualNow);
}

// Whole seconds only: 2500 ms after the start gives start_ + 2.
time_t ManualClock::epochSeconds() const { return start_ + static_cast<time_t>((manual_ms.load() - base_ms_) / 1000); }

long long ManualClock::monotonicMs() const { return manual_ms.load(); }

int setTimerScale(int scale) {
  if (scale < 1) return -1;
  timer_scale.store(scale);
  if (scale != 1) {
    dprintfx(D_ALWAYS, "TIMER_SCALE is %d: every interval the library schedules is divided by %d.\n", scale, scale);
  }
  return 0;
}

int timerScale() { return timer_scale.load(); }

int scaleInterval(int ms) {
  if (ms <= 0) return ms;
  // With scale 10, 2500 becomes 250, while 5 divides to 0 and is raised to 1.
  const int scaled = ms / timer_scale.load();
  return scaled < 1 ? 1 : scaled;
}

}  // namespace vd
