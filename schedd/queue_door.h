// QueueDoor: the one way to the job and reservation queue files. Every call
// into a queue goes through it: it takes the door lock shared (traced as
// "Job Queue Database"), reads the queue pointer under it and runs the
// call. Shutdown closes a queue under the lock taken for write, so no
// thread is inside a call when the file closes, and every later call fails
// with -1 and errno ESHUTDOWN. A queue's own dbLock() dies with the queue,
// so nothing waits on that.
#ifndef SCHEDD_QUEUE_DOOR_H
#define SCHEDD_QUEUE_DOOR_H

#include <functional>

#include "vdapi/store/job_queue.h"
#include "vdapi/store/reservation_queue.h"
#include "vdapi/sync/semaphore.h"

class QueueDoor {
 public:
  QueueDoor() = default;
  // Deletes a queue still open (tests; the daemon closes them at shutdown).
  ~QueueDoor();
  QueueDoor(const QueueDoor&) = delete;
  QueueDoor& operator=(const QueueDoor&) = delete;

  // Takes `q` over. Start-up only, before any other thread uses the door.
  void setJobQueue(JobQueue* q);
  void setReservationQueue(ReservationQueue* q);

  // Runs `op` on the open queue with a share of the door lock (traced with
  // `fn`) and returns its result; -1 with errno ESHUTDOWN when the queue is
  // not open. Any thread; `op` must not close a queue.
  int withJobQueue(const char* fn, const std::function<int(JobQueue&)>& op);
  int withReservationQueue(const char* fn, const std::function<int(ReservationQueue&)>& op);

  // Takes the door lock for write (the "Job Queue Database" write lines),
  // deletes the queue and forgets it. Nothing when it is not open.
  void closeJobQueue(const char* fn);
  void closeReservationQueue(const char* fn);

  bool jobQueueOpen();
  bool reservationQueueOpen();

 private:
  void closeLocked(const char* fn, bool reservation);

  Semaphore lock_{1, 0};
  JobQueue* job_queue_ = nullptr;                  // under lock_
  ReservationQueue* reservation_queue_ = nullptr;  // under lock_
};

#endif
