// A mutual-exclusion lock and a condition on it that give the thread
// control up while they wait: for state held across calls that may give
// the control up themselves (the library's own, a daemon's), whose holder
// may be waiting for the control. Untraced: the named locks of the system
// are Semaphores.
#ifndef VDAPI_SYNC_MUTEX_H
#define VDAPI_SYNC_MUTEX_H

#include <condition_variable>
#include <mutex>

class Mutex {
 public:
  Mutex() = default;
  virtual ~Mutex() {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Takes the mutex; when it is busy the thread control is given up for
  // the wait. Not recursive. Returns 0.
  int lock();
  // Returns 0 with the mutex taken, or -1 when it is busy. Never blocks.
  int trylock();
  // REQUIRES: the caller holds it. Returns 0.
  int unlock();

 private:
  friend class Condition;
  std::mutex m_;
};

class Condition {
 public:
  // A condition used with `mutex`, which must outlive it.
  explicit Condition(Mutex& mutex);
  virtual ~Condition() {}
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // REQUIRES: the caller holds the mutex. Releases it and waits for a
  // signal (or a spurious wake-up: test the predicate in a loop), the thread
  // control given up meanwhile; returns 0 with the mutex held again.
  int wait();
  // Wakes one waiter (signal) or all (broadcast). Any thread; holding the
  // mutex is not required. Return 0.
  int signal();
  int broadcast();

 private:
  Mutex& mutex_;
  std::condition_variable cv_;
};

#endif
