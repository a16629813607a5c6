/*
 * Checks the two ways a wait on an Event ends: a post, whose code wait() returns, or destruction
 * without a post, which gives -1. Each test waits on a second thread and hands the result back
 * through an atomic that starts at 99, a value no case expects.
 */
#include "vdapi/sync/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vdapi/tests/sync/sync_test_support.h"

namespace {

using vd_test::eventually;

TEST(EventTest, DestroyingAnUnpostedEventWakesItsWaiterWithMinusOne) {
  Event* event = new Event;
  std::atomic<int> got{99};
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    waiting = true;
    got = event->wait();
  });
  // The flag is set just before wait() is called, so it alone does not show that the thread is
  // blocked.
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  vd_test::settle();  // the waiter is inside wait()
  std::atomic<bool> deleted{false};
  std::thread destroyer([&] {
    delete event;  // returns only once the waiter has left wait()
    deleted = true;
  });
  const bool ended = eventually([&] { return deleted.load() && got.load() != 99; });
  EXPECT_TRUE(ended) << "the waiter was not woken";
  if (!ended) {  // leave the stuck threads behind rather than hang
    destroyer.detach();
    waiter.detach();
    return;
  }
  destroyer.join();
  waiter.join();
  EXPECT_EQ(got.load(), -1);
}

TEST(EventTest, IsPostedOnceAndKeepsTheFirstCode) {
  struct Case {
    const char* name;
    void (*post)(Event&);
    int code;
  };
  const Case kCases[] = {
      {"post_ready", [](Event& e) { e.post_ready(); }, 0},
      {"do_post", [](Event& e) { e.do_post(7); }, 7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Event event;
    EXPECT_EQ(event.posted(), 0);
    std::atomic<int> got{99};
    std::thread waiter([&] { got = event.wait(); });
    // May run before or after the waiter reaches wait(); either order has to give the same code.
    c.post(event);
    waiter.join();
    EXPECT_EQ(got.load(), c.code);
    EXPECT_EQ(event.posted(), 1);
    // Later posts change nothing: after do_post(7), wait() still returns 7.
    event.do_post(5);
    event.post_ready();
    EXPECT_EQ(event.wait(), c.code);  // at once: already posted
  }
}

}  // namespace
