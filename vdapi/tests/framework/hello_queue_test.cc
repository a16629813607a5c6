// The choice of the next connection waiting for a hello slot, on the
// standard library's checked containers: a step past an erased position,
// which the plain containers let pass unseen until it crashes a loaded
// daemon, stops the test here.
#define _GLIBCXX_DEBUG 1

#include "vdapi/framework/hello_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>

namespace {

using Waiting = std::map<std::string, std::deque<int>>;
using Running = std::map<std::string, int>;

struct Case {
  const char* what;
  Waiting waiting;
  Running running;
  std::string after;
  int taken;                // -1: none
  Waiting waiting_after;
  Running running_after;
};

TEST(HelloQueueTest, TakesRoundTheAddressesAndErasesAnEmptiedOne) {
  const int kLimit = 2;
  const Case cases[] = {
      {"the last waiter of the only address", {{"a", {1}}}, {{"a", 1}}, "a", 1, {}, {{"a", 2}}},
      {"the last waiter of an address before others", {{"a", {1}}, {"b", {2}}, {"c", {3}}}, {}, "", 1,
       {{"b", {2}}, {"c", {3}}}, {{"a", 1}}},
      {"the next address after the ended one", {{"a", {1}}, {"b", {2, 4}}}, {}, "a", 2,
       {{"a", {1}}, {"b", {4}}}, {{"b", 1}}},
      {"round to the start", {{"a", {1}}, {"b", {2}}}, {}, "b", 1, {{"b", {2}}}, {{"a", 1}}},
      {"an address at its limit is passed over", {{"a", {1}}, {"b", {2}}}, {{"b", 2}}, "a", 1, {{"b", {2}}},
       {{"a", 1}, {"b", 2}}},
      {"every address at its limit", {{"a", {1}}, {"b", {2}}}, {{"a", 2}, {"b", 2}}, "", -1,
       {{"a", {1}}, {"b", {2}}}, {{"a", 2}, {"b", 2}}},
      {"nobody waits", {}, {{"a", 1}}, "a", -1, {}, {{"a", 1}}},
  };
  for (const Case& c : cases) {
    Waiting waiting = c.waiting;
    Running running = c.running;
    EXPECT_EQ(vd::takeWaitingHello(waiting, running, c.after, kLimit, -1), c.taken) << c.what;
    EXPECT_EQ(waiting, c.waiting_after) << c.what;
    EXPECT_EQ(running, c.running_after) << c.what;
  }
}

}  // namespace
