// The system resolver's answers are bounded and kept: a lookup that hangs
// costs its first asker the wait limit and the next ones nothing, askers
// of one key share one lookup, and a late answer is kept when it comes.
#include "vdapi/net/system_lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A lookup that blocks until released, counting its runs.
struct HangingLookup {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> runs{0};
  vd::SystemAnswer operator()() {
    ++runs;
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [this] { return released; });
    vd::SystemAnswer a;
    a.found = true;
    a.canonical = "late.example.org";
    return a;
  }
  void release() {
    std::lock_guard<std::mutex> g(m);
    released = true;
    cv.notify_all();
  }
};

TEST(SystemLookup, AHangingLookupStallsNoAskerForLong) {
  vd::clearSystemLookups();
  auto hang = std::make_shared<HangingLookup>();
  auto ask = [hang] { return vd::boundedSystemLookup("address 127.32.0.9", [hang] { return (*hang)(); }); };
  // Eight askers at once: all answered "not found" while the lookup
  // hangs, by one lookup.
  std::vector<std::thread> askers;
  std::atomic<int> missed{0};
  for (int i = 0; i < 8; ++i) {
    askers.emplace_back([&] {
      if (!ask().found) ++missed;
    });
  }
  for (std::thread& t : askers) t.join();
  EXPECT_EQ(missed.load(), 8);
  EXPECT_EQ(hang->runs.load(), 1);
  // The next asker gets the kept "not found" without waiting on the
  // lookup, which still hangs.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ask().found);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(vd::kSystemLookupWaitMs))
      << "the kept answer came without a wait";
  EXPECT_EQ(hang->runs.load(), 1);
  // The late answer replaces it once it comes.
  hang->release();
  vd::SystemAnswer got;
  for (int i = 0; i < 500 && !got.found; ++i) {
    got = ask();
    if (!got.found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.canonical, "late.example.org");
  EXPECT_EQ(hang->runs.load(), 1);
}

TEST(SystemLookup, AnswersAreKeptFoundOrNot) {
  vd::clearSystemLookups();
  std::atomic<int> runs{0};
  auto lookup = [&runs](bool found) {
    return [&runs, found] {
      ++runs;
      vd::SystemAnswer a;
      a.found = found;
      a.canonical = found ? "node9.example.org" : "";
      return a;
    };
  };
  EXPECT_TRUE(vd::boundedSystemLookup("name node9", lookup(true)).found);
  EXPECT_TRUE(vd::boundedSystemLookup("name node9", lookup(true)).found);
  EXPECT_FALSE(vd::boundedSystemLookup("name nosuch", lookup(false)).found);
  EXPECT_FALSE(vd::boundedSystemLookup("name nosuch", lookup(false)).found);
  EXPECT_EQ(runs.load(), 2);
  vd::clearSystemLookups();
  EXPECT_TRUE(vd::boundedSystemLookup("name node9", lookup(true)).found);
  EXPECT_EQ(runs.load(), 3);
}

}  // namespace
