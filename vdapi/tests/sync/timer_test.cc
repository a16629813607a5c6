#include "vdapi/sync/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "vdapi/sync/clock.h"
#include "vdapi/sync/event.h"
#include "vdapi/sync/interval_timer.h"
#include "vdapi/sync/thread.h"
#include "vdapi/tests/log/log_test_support.h"
#include "vdapi/tests/sync/sync_test_support.h"

namespace {

using vd_test::eventually;
using vd_test::PostCounter;

constexpr int kHour = 3600 * 1000;

// Counts its actions and whether each ran holding the thread control.
class CountingTimer : public IntervalTimer {
 public:
  ~CountingTimer() override {
    update_interval(0);
    wait_till_inactive();
  }
  void IntervalAction() override {
    if (Thread::holdsControl()) with_control++;
    actions++;
  }
  std::atomic<int> actions{0};
  std::atomic<int> with_control{0};
};

TEST(TimerTest, ArmingCancellingAndTheNeverArmedState) {
  PostCounter posts;
  Timer timer;
  EXPECT_EQ(timer.state(), -1);
  EXPECT_EQ(timer.cancel(), -1);
  EXPECT_EQ(timer.enable(-1, &posts), -1);
  EXPECT_EQ(timer.enable(10, nullptr), -1);
  EXPECT_EQ(timer.state(), -1);
  EXPECT_EQ(timer.enable(kHour, &posts), 0);
  EXPECT_EQ(timer.state(), 1);
  EXPECT_EQ(timer.cancel(), 1);
  EXPECT_EQ(timer.cancel(), 0);
  EXPECT_EQ(timer.state(), 0);
  EXPECT_EQ(timer.enable(0, &posts), 0);
  EXPECT_TRUE(posts.waitFor(1));
  EXPECT_EQ(timer.state(), 0);
}

TEST(TimerTest, AManualClockFiresATwelveHourTimerOnAdvance) {
  vd::ManualClock clock(1000000);
  PostCounter posts;
  Timer timer;
  CountingTimer periodic;
  ASSERT_EQ(timer.enable(12 * kHour, &posts), 0);
  periodic.update_interval(12 * kHour);

  clock.advance(12 * kHour - 1);
  EXPECT_EQ(posts.posts(), 0);
  EXPECT_EQ(periodic.actions.load(), 0);
  clock.advance(1);
  EXPECT_EQ(posts.posts(), 1);  // posted by advance itself
  EXPECT_EQ(periodic.actions.load(), 1);  // advance let the action finish
  EXPECT_EQ(periodic.with_control.load(), 1);
  EXPECT_EQ(vd::Clock::now(), 1000000 + 12 * 3600);

  // A periodic timer fires once per period passed, the one-shot no more.
  clock.advance(36 * kHour);
  EXPECT_EQ(periodic.actions.load(), 4);
  EXPECT_EQ(posts.posts(), 1);

  // Stopped, it stays silent; woken, it runs once.
  periodic.update_interval(0);
  clock.advance(48 * kHour);
  EXPECT_EQ(periodic.actions.load(), 4);
  periodic.wakeup();
  EXPECT_TRUE(eventually([&] { return periodic.actions.load() == 5; }));
}

// More timers than the pool has threads: none holds a thread while it
// waits, and every one acts when its period ends.
TEST(TimerTest, ArmedTimersHoldNoThreadBetweenPeriods) {
  vd::ManualClock clock(1000000);
  const int before = Thread::runningCount();
  std::vector<std::unique_ptr<CountingTimer>> timers;
  for (int i = 0; i < Thread::MAX_THREADS + 100; i++) {
    timers.push_back(std::make_unique<CountingTimer>());
    timers.back()->update_interval(60 * 1000);
  }
  EXPECT_EQ(Thread::runningCount(), before) << "an armed timer holds a thread";
  clock.advance(60 * 1000);
  int acted = 0;
  for (auto& t : timers) acted += t->actions.load() == 1 ? 1 : 0;
  EXPECT_EQ(acted, static_cast<int>(timers.size()));
  EXPECT_TRUE(eventually([&] { return Thread::runningCount() == before; }))
      << "action threads still held: " << Thread::runningCount() - before;
  clock.advance(60 * 1000);
  acted = 0;
  for (auto& t : timers) acted += t->actions.load() == 2 ? 1 : 0;
  EXPECT_EQ(acted, static_cast<int>(timers.size()));
}

TEST(TimerTest, SleepsWakeWhenTheManualClockPassesThem) {
  vd::ManualClock clock;
  std::atomic<bool> woke{false};
  std::atomic<long long> slept{0};
  std::thread sleeper([&] {
    const long long from = vd::Clock::monotonic();
    vd::sleepMs(5000);
    slept = vd::Clock::monotonic() - from;
    woke = true;
  });
  // The sleeper arms its sleep at a moment of its own, so move the clock
  // in small steps until it wakes; it must have slept 5 s of clock time.
  for (int step = 0; step < 2000 && !woke; step++) {
    clock.advance(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool ended = eventually([&] { return woke.load(); });
  EXPECT_TRUE(ended);
  if (!ended) {
    sleeper.detach();
    return;
  }
  sleeper.join();
  EXPECT_GE(slept.load(), 5000);
}

TEST(TimerTest, TimerScaleDividesEveryInterval) {
  struct Case {
    int scale, ms, scaled;
  };
  const Case kCases[] = {
      {1, 60000, 60000}, {1000, 60000, 60}, {1000, 999, 1}, {1000, 0, 0}, {7, 100, 14}, {1000, -1, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.ms << " / " << c.scale);
    ASSERT_EQ(vd::setTimerScale(c.scale), 0);
    EXPECT_EQ(vd::scaleInterval(c.ms), c.scaled);
  }
  EXPECT_EQ(vd::setTimerScale(0), -1);
  EXPECT_EQ(vd::timerScale(), 1000);
  vd::setTimerScale(1);
}

class TimerScaleLogTest : public vd_test::PrinterTest {};

TEST_F(TimerScaleLogTest, AScaleOtherThanOneIsLogged) {
  install(D_ALWAYS);
  vd::setTimerScale(1);
  EXPECT_EQ(printed(), "");
  vd::setTimerScale(1000);
  EXPECT_NE(printed().find("TIMER_SCALE is 1000"), std::string::npos) << printed();
  vd::setTimerScale(1);
}

TEST(TimerTest, WithTimerScale1000ASixtySecondTimerFiresInRealTime) {
  ASSERT_EQ(vd::setTimerScale(1000), 0);
  PostCounter posts;
  Timer timer;
  CountingTimer periodic;
  ASSERT_EQ(timer.enable(60000, &posts), 0);
  periodic.update_interval(60000);
  EXPECT_TRUE(posts.waitFor(1));
  EXPECT_TRUE(eventually([&] { return periodic.actions.load() >= 2; }));
  EXPECT_EQ(periodic.interval(), 60000);  // the period as set, unscaled
  periodic.update_interval(0);
  vd::setTimerScale(1);
}

// Records whether the action had ended when the owned object went.
class OwnedProbe : public SynchronizationEvent {
 public:
  explicit OwnedProbe(std::atomic<int>* state) : state_(state) {}
  ~OwnedProbe() override { deleted_after_action = state_->load() == 2; }
  void post_ready() override {}
  static std::atomic<bool> deleted_after_action;

 private:
  std::atomic<int>* state_;
};
std::atomic<bool> OwnedProbe::deleted_after_action{false};

// An action that waits for a gate; it reads only state outside the timer,
// since the base destructor runs after the subclass part is gone.
class GatedTimer : public IntervalTimer {
 public:
  GatedTimer(std::atomic<int>* state, std::atomic<bool>* gate) : state_(state), gate_(gate) {
    owned_ = new OwnedProbe(state);
  }
  void IntervalAction() override {
    std::atomic<int>* state = state_;
    std::atomic<bool>* gate = gate_;
    state->store(1);
    while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state->store(2);
  }

 private:
  std::atomic<int>* state_;
  std::atomic<bool>* gate_;
};

TEST(TimerTest, AnIntervalTimerDestroyedDuringItsActionWaitsForIt) {
  std::atomic<int> state{0};  // 1 in the action, 2 after it
  std::atomic<bool> gate{false}, destroyed{false};
  GatedTimer* timer = new GatedTimer(&state, &gate);
  timer->update_interval(kHour);
  timer->wakeup();
  ASSERT_TRUE(eventually([&] { return state.load() == 1; }));
  std::thread destroyer([&] {
    delete timer;
    destroyed = true;
  });
  vd_test::settle();
  EXPECT_FALSE(destroyed) << "the destructor returned while the action ran";
  gate = true;
  const bool ended = eventually([&] { return destroyed.load(); });
  EXPECT_TRUE(ended);
  if (!ended) {
    destroyer.detach();
    return;
  }
  destroyer.join();
  EXPECT_EQ(state.load(), 2);
  EXPECT_TRUE(OwnedProbe::deleted_after_action);
}

}  // namespace
