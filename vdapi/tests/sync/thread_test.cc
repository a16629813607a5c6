#include "vdapi/sync/thread.h"

#include <gtest/gtest.h>

#include <csignal>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "vdapi/log/printer.h"
#include "vdapi/sync/event.h"
#include "vdapi/sync/mutex.h"
#include "vdapi/sync/semaphore.h"
#include "vdapi/tests/sync/sync_test_support.h"

namespace {

using vd_test::eventually;
using vd_test::startFn;

TEST(ThreadTest, StartRunsTheBodyAndGivesTheThreadsLogNumber) {
  struct Seen {
    std::atomic<bool> done{false};
    int index = 0, number = 0;
    void *a = nullptr, *b = nullptr;
    std::string name;
    TransAction* transaction = reinterpret_cast<TransAction*>(1);
  } seen;
  auto body = [](void* a, void* b) {
    Seen* s = static_cast<Seen*>(a);
    Thread* me = Thread::currentThread();
    s->index = vd::threadIndex();
    s->number = me->number();
    s->name = me->name();
    s->a = a;
    s->b = b;
    s->transaction = me->runningTransaction();
    me->setRunningTransaction(reinterpret_cast<TransAction*>(2));  // cleared for the next body
    s->done = true;
  };
  int b_arg = 0;
  int rc = Thread::start(Thread::default_attrs, body, &seen, &b_arg, 0, "forceCompleteThread");
  ASSERT_GE(rc, 0);
  ASSERT_TRUE(eventually([&] { return seen.done.load(); }));
  EXPECT_EQ(rc, seen.index);
  EXPECT_EQ(rc, seen.number);
  EXPECT_EQ(seen.name, "forceCompleteThread");
  EXPECT_EQ(seen.a, &seen);
  EXPECT_EQ(seen.b, &b_arg);
  EXPECT_EQ(seen.transaction, nullptr);

  // The next body on the same pool thread finds a cleared record.
  std::atomic<bool> done{false};
  TransAction* found = reinterpret_cast<TransAction*>(3);
  ASSERT_TRUE(eventually([] { return Thread::runningCount() == 0; }));
  startFn([&] {
    found = Thread::currentThread()->runningTransaction();
    done = true;
  }, 0);
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(Thread::currentThread(), Thread::origin_thread);  // the main thread
}

TEST(ThreadTest, ASecondGainAndALoseWithoutTheControlDoNothing) {
  EXPECT_FALSE(Thread::holdsControl());
  EXPECT_EQ(Thread::loseControl(), 0);
  EXPECT_EQ(Thread::gainControl(), 1);
  EXPECT_EQ(Thread::gainControl(), 0);
  EXPECT_TRUE(Thread::holdsControl());
  // One loseControl gives it up for good: another thread can take it.
  EXPECT_EQ(Thread::loseControl(), 1);
  EXPECT_EQ(Thread::loseControl(), 0);
  std::atomic<bool> ran{false};
  ASSERT_GE(startFn([&] { ran = Thread::holdsControl(); }, 1), 0);
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

// One thread holds the control and blocks; another needs the control to
// release it. Only if the wait gave the control up can both finish.
TEST(ThreadTest, TheControlIsNotHeldAcrossABlockingWait) {
  struct Case {
    const char* name;
    std::function<void()> block;
    std::function<void()> release;
  };
  Event event;
  Semaphore for_p(0, 0), for_pr(0, 0), count_down(0, 2);
  Mutex mutex;
  Condition condition(mutex);
  bool signalled = false;
  std::vector<Case> cases = {
      {"Event::wait", [&] { event.wait(); }, [&] { event.post_ready(); }},
      {"Semaphore::p", [&] { for_p.p(); }, [&] { for_p.v(); }},
      {"Semaphore::pr", [&] { for_pr.pr(); }, [&] { for_pr.v(); }},
      {"Semaphore (0, 2)", [&] { count_down.p(); }, [&] { count_down.v(); count_down.v(); }},
      {"Condition::wait", [&] {
         mutex.lock();
         while (!signalled) condition.wait();
         mutex.unlock();
       },
       [&] {
         mutex.lock();
         signalled = true;
         condition.signal();
         mutex.unlock();
       }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> blocked_done{false}, release_ran{false};
    std::atomic<bool> had_control_after{false};
    ASSERT_GE(startFn([&] {
      c.block();
      had_control_after = Thread::holdsControl();
      blocked_done = true;
    }, 1), 0);
    ASSERT_GE(startFn([&] {
      release_ran = true;
      c.release();
    }, 1), 0);
    EXPECT_TRUE(eventually([&] { return release_ran.load(); }));
    EXPECT_TRUE(eventually([&] { return blocked_done.load(); }));
    EXPECT_TRUE(had_control_after) << "the control comes back after the wait";
    ASSERT_TRUE(eventually([] { return Thread::runningCount() == 0; }));
  }
}

TEST(ThreadTest, AStartAtTheLimitIsQueuedAndItsBodyStillRuns) {
  ASSERT_TRUE(eventually([] { return Thread::runningCount() == 0; }));
  Event gate;
  std::atomic<int> started{0};
  ThreadAttrs small;
  small.stack_size = 512 * 1024;
  auto hold = [](void* a, void* b) {
    static_cast<std::atomic<int>*>(b)->fetch_add(1);
    static_cast<Event*>(a)->wait();
  };
  for (int i = 0; i < Thread::MAX_THREADS; i++) {
    ASSERT_GE(Thread::start(small, hold, &gate, &started, 0, "hold"), 0) << i;
  }
  ASSERT_TRUE(eventually([&] { return started.load() == Thread::MAX_THREADS; }));
  EXPECT_EQ(Thread::runningCount(), Thread::MAX_THREADS);

  // The heartbeat's case: the argument is handed to the library.
  std::atomic<bool> ran{false};
  auto* job_id = new std::string("node1.4");
  auto body = [](void* a, void* b) {
    delete static_cast<std::string*>(a);
    *static_cast<std::atomic<bool>*>(b) = true;
  };
  EXPECT_EQ(Thread::start(small, body, job_id, &ran, 1, "forceCompleteThread"), -99);
  vd_test::settle();
  EXPECT_FALSE(ran);
  gate.post_ready();
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_TRUE(eventually([] { return Thread::runningCount() == 0; }));
}

// A new pool thread whose body ends at once, while the idle pool is full,
// ends for good: its start still returns its number, never reading the
// thread's record after it is gone (the sanitizer sees that).
TEST(ThreadTest, AThreadThatEndsAtOnceStillGivesItsStartItsNumber) {
  ASSERT_TRUE(eventually([] { return Thread::runningCount() == 0; }));
  // Fill the idle pool with default-stack threads.
  Event gate;
  std::atomic<int> held{0};
  auto hold = [](void* a, void* b) {
    static_cast<std::atomic<int>*>(b)->fetch_add(1);
    static_cast<Event*>(a)->wait();
  };
  for (int i = 0; i < Thread::kIdleKept + 4; i++) {
    ASSERT_GE(Thread::start(Thread::default_attrs, hold, &gate, &held, 0, "hold"), 0);
  }
  ASSERT_TRUE(eventually([&] { return held.load() == Thread::kIdleKept + 4; }));
  gate.post_ready();
  ASSERT_TRUE(eventually([] { return Thread::runningCount() == 0; }));

  // Another stack size matches no idle thread: each start makes a thread
  // that runs its empty body and ends.
  ThreadAttrs small;
  small.stack_size = 256 * 1024;
  auto nothing = [](void*, void* b) { static_cast<std::atomic<int>*>(b)->fetch_add(1); };
  std::atomic<int> ran{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> starters;
  for (int t = 0; t < 4; t++) {
    starters.emplace_back([&] {
      for (int i = 0; i < 100; i++) {
        if (Thread::start(small, nothing, nullptr, &ran, 0, "brief") < 0) ++bad;
      }
    });
  }
  for (std::thread& t : starters) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(eventually([&] { return ran.load() == 400; }));
  EXPECT_TRUE(eventually([] { return Thread::runningCount() == 0; }));
}

// Signal registration goes to the framework's hook; without one it fails.
int g_registered_sig = 0;
void (*g_registered_handler)(int) = nullptr;
int recordRegistration(int sig, void (*handler)(int)) {
  if (sig == SIGHUP) return -1;  // a signal this framework does not take
  g_registered_sig = sig;
  g_registered_handler = handler;
  return 0;
}
void someHandler(int) {}

TEST(Thread, RegisterSignalHandlerForwardsToTheFramework) {
  Thread::setSignalHandlerHook(nullptr);
  EXPECT_EQ(Thread::register_signal_handler(SIGUSR1, someHandler), -1);
  Thread::setSignalHandlerHook(recordRegistration);
  EXPECT_EQ(Thread::register_signal_handler(SIGUSR1, someHandler), 0);
  EXPECT_EQ(g_registered_sig, SIGUSR1);
  EXPECT_EQ(g_registered_handler, &someHandler);
  EXPECT_EQ(Thread::register_signal_handler(SIGHUP, someHandler), -1);
  Thread::setSignalHandlerHook(nullptr);
}

}  // namespace
