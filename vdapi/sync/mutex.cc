#include "vdapi/sync/mutex.h"

#include "vdapi/sync/blocking_region.h"

int Mutex::lock() {
  if (m_.try_lock()) return 0;
  // Contended: wait without the control, and take the control back only
  // after the mutex is ours (the control holder may be waiting for it).
  vd::BlockingRegion region;
  m_.lock();
  return 0;
}

int Mutex::trylock() { return m_.try_lock() ? 0 : -1; }

int Mutex::unlock() {
  m_.unlock();
  return 0;
}

Condition::Condition(Mutex& mutex) : mutex_(mutex) {}

int Condition::wait() {
  vd::BlockingRegion region;
  std::unique_lock<std::mutex> lk(mutex_.m_, std::adopt_lock);
  cv_.wait(lk);
  lk.release();  // the caller keeps the mutex
  return 0;
}

int Condition::signal() {
  cv_.notify_one();
  return 0;
}

int Condition::broadcast() {
  cv_.notify_all();
  return 0;
}
