// Many steps on two machines changed from several threads at once:
// reports from both machines, forced updates, cancelled orders of one
// machine (as its purge cancels them) and removals. Nothing may deadlock
// (every wait is bounded) and the counters must equal a recount.
#include <atomic>
#include <random>
#include <thread>

#include "schedd/tests/step_test_support.h"
#include "vdapi/sync/thread.h"

namespace {

using step_test::StepTest;

TEST_F(StepTest, ConcurrentReportsForcedUpdatesPurgesAndRemovalsKeepTheCounters) {
  std::vector<ScheddStep*> steps;
  for (int i = 0; i < 100; i++) {
    steps.push_back(addStep(1000 + i, STATE_RUNNING, {"m1", "m2"}, Status::RUNNING,
                            i % 2 ? MODE_PARALLEL : MODE_SERIAL, i % 3 != 0));
  }
  std::atomic<bool> stop{false};
  auto reporter = [&](const char* m, unsigned seed) {
    std::mt19937 rng(seed);
    const int kCodes[] = {Status::READY, Status::RUNNING, Status::COMPLETE, Status::REJECTED,
                          Status::REMOVED, Status::VACATED, Status::VACATING, Status::PREEMPTED};
    for (int k = 0; k < 1500 && !stop; k++) reportIfListed(steps[rng() % steps.size()], m, kCodes[rng() % 8]);
  };
  auto forcer = [&] {
    std::mt19937 rng(7);
    for (int k = 0; k < 300 && !stop; k++) {
      ScheddStep* s = steps[rng() % steps.size()];
      int i = static_cast<int>(rng() % 2);
      if (rng() % 2) {
        daemon_->forceIdle(s, i);
      } else {
        daemon_->forceRemove(s, i);
      }
    }
  };
  // m2's orders cancelled as a purge of that machine would.
  auto purger = [&] {
    for (int k = 0; k < 200 && !stop; k++) {
      std::vector<step_test::Order> mine;
      {
        std::lock_guard<std::mutex> g(daemon_->mu);
        for (auto it = daemon_->orders.begin(); it != daemon_->orders.end();) {
          if (it->machine == "m2") {
            mine.push_back(*it);
            it = daemon_->orders.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (auto& o : mine) {
        o.t->cancel();
        o.t->rel_ref("test");
      }
      std::this_thread::yield();
    }
  };
  auto remover = [&] {
    std::mt19937 rng(11);
    for (int k = 0; k < 200 && !stop; k++) {
      ScheddStep* s = steps[rng() % steps.size()];
      vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, "test", "ScheddStep lock");
      daemon_->doJobRemoveCommand(s);
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(reporter, "m1", 1u);
  threads.emplace_back(reporter, "m2", 2u);
  threads.emplace_back(forcer);
  threads.emplace_back(purger);
  threads.emplace_back(remover);
  for (auto& t : threads) t.join();
  // The forced updates end on threads of their own: wait for them.
  ASSERT_TRUE(waitFor([&] { return Thread::runningCount() == 0; })) << "the forced updates to end";
  daemon_->releaseOrders();
  EXPECT_EQ(daemon_->counters(), daemon_->recount());
}

}  // namespace
