// The thread control: one run lock per process, handed out in arrival
// order, with each thread knowing whether it holds it. Knowing it makes a
// second gainControl by the holder and a loseControl by anyone else
// harmless, which the transaction passes rely on.
#include <condition_variable>
#include <mutex>

#include "vdapi/sync/thread.h"

namespace {

struct RunLock {
  std::mutex m;
  std::condition_variable cv;
  unsigned long long next_ticket = 0;  // under m
  unsigned long long serving = 0;      // under m: the ticket let in next
  bool held = false;                   // under m
};

// Never destroyed: threads may still give the control up while the
// program's statics are torn down.
RunLock& runLock() {
  static RunLock* lock = new RunLock;
  return *lock;
}

thread_local bool holds_control = false;

}  // namespace

int Thread::gainControl() {
  if (holds_control) return 0;
  RunLock& r = runLock();
  std::unique_lock<std::mutex> lk(r.m);
  // Tickets keep the order fair: a thread that gives the control up around
  // a short wait and asks again goes behind those already waiting.
  const unsigned long long ticket = r.next_ticket++;
  r.cv.wait(lk, [&] { return !r.held && r.serving == ticket; });
  r.held = true;
  r.serving++;
  holds_control = true;
  return 1;
}

int Thread::loseControl() {
  if (!holds_control) return 0;
  RunLock& r = runLock();
  {
    std::lock_guard<std::mutex> lk(r.m);
    r.held = false;
    holds_control = false;
  }
  r.cv.notify_all();
  return 1;
}

bool Thread::holdsControl() { return holds_control; }
