#include "vdapi/sync/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vdapi/sync/thread.h"
#include "vdapi/tests/sync/sync_test_support.h"

namespace {

using vd_test::eventually;
using vd_test::settle;

TEST(SemaphoreTest, BuiltStateAndTheReleasesAWriterWaitsFor) {
  struct Case {
    int value, count;
    const char* state;
    int releases;  // v() calls before p() may return
  };
  const Case kCases[] = {
      {1, 0, "Unlocked", 0},
      {0, 0, "Exclusive", 1},
      {0, 1, "Shared", 1},
      {0, 2, "Shared", 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "Semaphore(" << c.value << ", " << c.count << ")");
    Semaphore sem(c.value, c.count);
    EXPECT_STREQ(sem.state(), c.state);
    EXPECT_EQ(sem.value(), c.value);
    EXPECT_EQ(sem.sharedLocks(), c.count);
    std::atomic<bool> got{false};
    std::thread writer([&] {
      sem.p();
      got = true;
    });
    for (int i = 0; i < c.releases; i++) {
      settle();
      EXPECT_FALSE(got) << "p() returned after " << i << " of " << c.releases << " releases";
      sem.v();
    }
    EXPECT_TRUE(eventually([&] { return got.load(); }));
    writer.join();
    EXPECT_STREQ(sem.state(), "Exclusive");
    EXPECT_FALSE(sem.internal()->heldByCaller());  // the writer thread took it
    sem.v();
    EXPECT_STREQ(sem.state(), "Unlocked");
  }
}

TEST(SemaphoreTest, RecordsItsExclusiveHolder) {
  Semaphore sem(1, 0);
  sem.p();
  EXPECT_TRUE(sem.internal()->heldByCaller());
  EXPECT_NE(sem.internal()->holderTid(), 0);
  bool other_sees_it = true;
  std::thread([&] { other_sees_it = sem.internal()->heldByCaller(); }).join();
  EXPECT_FALSE(other_sees_it);
  sem.v();
  EXPECT_EQ(sem.internal()->holderTid(), 0);
  // Releasing a free lock leaves it free: posts that nobody waited for
  // coalesce.
  sem.v();
  EXPECT_EQ(sem.value(), 1);
  EXPECT_EQ(sem.sharedLocks(), 0);
}

TEST(SemaphoreTest, TheConfigurationLockCountsTheCallersShares) {
  SemaphoreConfig lock;
  EXPECT_EQ(lock.sharesHeldByCaller(), 0);
  lock.pr();
  lock.pr();
  EXPECT_EQ(lock.sharesHeldByCaller(), 2);
  int other = -1;
  std::thread([&] { other = lock.sharesHeldByCaller(); }).join();
  EXPECT_EQ(other, 0);
  lock.v();
  lock.v();
  EXPECT_EQ(lock.sharesHeldByCaller(), 0);
}

TEST(SemaphoreTest, AWriterIsNotStarvedByAStreamOfReaders) {
  Semaphore sem(1, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  // Four readers whose holds overlap, so the lock is never free of readers
  // unless new readers are held back.
  for (int i = 0; i < 4; i++) {
    readers.emplace_back([&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(i));
      while (!stop) {
        sem.pr();
        reads++;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        sem.v();
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return reads.load() > 20; }));
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    sem.p();
    wrote = true;
    sem.v();
  });
  EXPECT_TRUE(eventually([&] { return wrote.load(); }));
  stop = true;
  writer.join();
  for (std::thread& t : readers) t.join();
}

// A waiter that holds the thread control gives it up for its wait and
// takes the lock only once the control is back: the thread holding the
// control meanwhile finds the freed lock free again. (Taken at once, the
// lock would be held by a thread queued for the control.)
TEST(SemaphoreTest, AWaiterTakesTheLockOnlyWithTheControlBack) {
  for (bool write : {true, false}) {
    SCOPED_TRACE(write ? "p" : "pr");
    Semaphore sem(1, 0);
    ASSERT_EQ(Thread::gainControl(), 1);
    sem.p();
    std::atomic<bool> asking{false}, got{false};
    std::thread waiter([&] {
      Thread::gainControl();
      asking = true;
      if (write) {
        sem.p();
      } else {
        sem.pr();
      }
      got = true;
      sem.v();
      Thread::loseControl();
    });
    Thread::loseControl();
    ASSERT_TRUE(eventually([&] { return asking.load(); }));
    // Back only once the waiter has given the control up inside its wait.
    Thread::gainControl();
    sem.v();
    sem.p();
    EXPECT_FALSE(got.load()) << "the waiter took the lock without the control";
    sem.v();
    Thread::loseControl();
    waiter.join();
    EXPECT_TRUE(got.load());
  }
}

// A reader that reads again while a writer waits: the configuration lock
// lets it in; a plain lock keeps it behind the writer.
TEST(SemaphoreTest, OnlyTheConfigurationLockLetsAHolderReadAgainPastAWaitingWriter) {
  struct Case {
    const char* name;
    bool config;
    bool reread_passes;
  };
  const Case kCases[] = {{"SemaphoreConfig", true, true}, {"Semaphore", false, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SemaphoreConfig config_lock;
    Semaphore plain_lock(1, 0);
    Semaphore& sem = c.config ? static_cast<Semaphore&>(config_lock) : plain_lock;
    std::atomic<bool> first{false}, second{false}, wrote{false}, go_again{false};
    std::thread reader([&] {
      sem.pr();
      first = true;
      while (!go_again) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      sem.pr();
      second = true;
      sem.v();
    });
    ASSERT_TRUE(eventually([&] { return first.load(); }));
    std::thread writer([&] {
      sem.p();
      wrote = true;
      sem.v();
    });
    settle();  // the writer is waiting now
    go_again = true;
    if (c.reread_passes) {
      EXPECT_TRUE(eventually([&] { return second.load(); }));
      EXPECT_FALSE(wrote);
      sem.v();  // the first share
    } else {
      settle();
      EXPECT_FALSE(second);
      sem.v();  // the first share, from another thread: the writer goes, then the reader
      EXPECT_TRUE(eventually([&] { return second.load(); }));
    }
    EXPECT_TRUE(eventually([&] { return wrote.load(); }));
    reader.join();
    writer.join();
    EXPECT_STREQ(sem.state(), "Unlocked");
  }
}

}  // namespace
