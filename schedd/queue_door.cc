/*
 * Guards both queue pointers with one lock: operations and open checks share it, while setting and
 * closing hold it alone. An operation keeps its share until it returns, so a close waits for
 * running operations on either queue before it deletes one, and a later call finds a null pointer.
 */
#include "schedd/queue_door.h"

#include <errno.h>

#include "vdapi/sync/lock_trace.h"

namespace {
const char* const kDoor = "Job Queue Database";
}

QueueDoor::~QueueDoor() {
  delete job_queue_;
  delete reservation_queue_;
}

void QueueDoor::setJobQueue(JobQueue* q) {
  lock_.p();
  delete job_queue_;
  job_queue_ = q;
  lock_.v();
}

void QueueDoor::setReservationQueue(ReservationQueue* q) {
  lock_.p();
  delete reservation_queue_;
  reservation_queue_ = q;
  lock_.v();
}

int QueueDoor::withJobQueue(const char* fn, const std::function<int(JobQueue&)>& op) {
  vd::ValueLockGuard g(lock_, vd::LockMode::kRead, fn, kDoor);
  if (!job_queue_) {
    errno = ESHUTDOWN;
    return -1;
  }
  return op(*job_queue_);
}

int QueueDoor::withReservationQueue(const char* fn, const std::function<int(ReservationQueue&)>& op) {
  vd::ValueLockGuard g(lock_, vd::LockMode::kRead, fn, kDoor);
  if (!reservation_queue_) {
    errno = ESHUTDOWN;
    return -1;
  }
  return op(*reservation_queue_);
}

void QueueDoor::closeLocked(const char* fn, bool reservation) {
  vd::valueTrace(lock_, fn, "Attempting to lock Job Queue Database for write");
  lock_.p();
  vd::valueTrace(lock_, fn, "Got Job Queue Database write lock");
  if (reservation) {
    delete reservation_queue_;
    reservation_queue_ = nullptr;
  } else {
    delete job_queue_;
    job_queue_ = nullptr;
  }
  vd::valueUnlock(lock_, fn, kDoor);
}

void QueueDoor::closeJobQueue(const char* fn) {
  // The check gives its share back before closeLocked asks for the write lock. Should another
  // thread close the queue in between, the delete meets a null pointer and does nothing.
  if (jobQueueOpen()) closeLocked(fn, false);
}

void QueueDoor::closeReservationQueue(const char* fn) {
  if (reservationQueueOpen()) closeLocked(fn, true);
}

bool QueueDoor::jobQueueOpen() {
  lock_.pr();
  bool open = job_queue_ != nullptr;
  lock_.v();
  return open;
}

bool QueueDoor::reservationQueueOpen() {
  lock_.pr();
  bool open = reservation_queue_ != nullptr;
  lock_.v();
  return open;
}
