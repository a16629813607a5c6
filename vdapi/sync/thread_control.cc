// The thread control: one run lock per process, handed out in arrival
// order, with each thread knowing whether it holds it. Knowing it makes a
// second gainControl by the holder and a loseControl by anyone else
// harmless, which the transaction passes rely on.
//
// A thread that gives the control up hands it straight to the first
// waiter and wakes that waiter alone. Waking every waiter at each hand-over
// (one condition for all, each testing its turn) made every hand-over cost
// as many thread wake-ups as there were waiters: with 64 arrivals waiting,
// the daemon spent its time in the scheduler instead of its code.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "vdapi/sync/control_slice.h"
#include "vdapi/sync/thread.h"

namespace {

struct Waiter {
  std::condition_variable cv;
  bool granted = false;  // under RunLock::m
};

struct RunLock {
  std::mutex m;
  bool held = false;            // under m
  std::deque<Waiter*> waiters;  // under m, oldest first
  std::atomic<int> waiting{0};  // waiters.size(), read without m
};

constexpr std::chrono::microseconds kSlice{1000};

// Never destroyed: threads may still give the control up while the
// program's statics are torn down.
RunLock& runLock() {
  static RunLock* lock = new RunLock;
  return *lock;
}

thread_local bool holds_control = false;
thread_local std::chrono::steady_clock::time_point control_since;

}  // namespace

int Thread::gainControl() {
  if (holds_control) return 0;
  RunLock& r = runLock();
  std::unique_lock<std::mutex> lk(r.m);
  // A thread that gives the control up around a short wait and asks again
  // goes behind those already waiting: the free control is taken only
  // when nobody waits.
  if (!r.held && r.waiters.empty()) {
    r.held = true;
  } else {
    Waiter w;
    r.waiters.push_back(&w);
    r.waiting.fetch_add(1, std::memory_order_relaxed);
    w.cv.wait(lk, [&] { return w.granted; });
    // Handed over: `held` stayed true for this thread.
  }
  holds_control = true;
  control_since = std::chrono::steady_clock::now();
  return 1;
}

int Thread::loseControl() {
  if (!holds_control) return 0;
  RunLock& r = runLock();
  std::lock_guard<std::mutex> lk(r.m);
  holds_control = false;
  if (r.waiters.empty()) {
    r.held = false;
    return 1;
  }
  Waiter* next = r.waiters.front();
  r.waiters.pop_front();
  r.waiting.fetch_sub(1, std::memory_order_relaxed);
  next->granted = true;
  // Under the mutex: the waiter's condition lives on its stack and may be
  // gone as soon as it can see `granted`.
  next->cv.notify_one();
  return 1;
}

bool Thread::holdsControl() { return holds_control; }

bool vd::controlSliceOver() {
  if (!holds_control || runLock().waiting.load(std::memory_order_relaxed) == 0) return false;
  return std::chrono::steady_clock::now() - control_since > kSlice;
}
