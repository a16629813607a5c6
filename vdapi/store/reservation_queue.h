// ReservationQueue: the queue daemon's durable store of reservations, the
// pair "<path>.dir" (kind "reservation") and "<path>.pag", with the same
// numbering, sizes, compression, lock and durability as JobQueue. One row
// per reservation, keyed by its number.
#ifndef VDAPI_STORE_RESERVATION_QUEUE_H
#define VDAPI_STORE_RESERVATION_QUEUE_H

#include "vdapi/store/job_queue.h"

class Reservation;

class ReservationQueue : public JobQueue {
 public:
  // As JobQueue's constructor, for a reservation queue; throws a new
  // VdError naming the file when it cannot be opened.
  ReservationQueue(const char* path, int flags, int mode);
  // The same, returning null (the error logged) instead of throwing.
  static ReservationQueue* open(const char* path, int flags, int mode);

  // Writes `r` under its number, replacing what was stored for it (and any
  // row of the same id). 0 once committed; -1 with errno.
  int store(Reservation& r);
  int update(Reservation& r) { return store(r); }
  // Deletes `r`'s row. 0 (also when it was not stored); -1 with errno.
  int eliminate(Reservation& r);

  // Decodes every stored reservation in number order and hands each to
  // `fn`, which owns it. A record that does not decode is logged with its
  // number, kept and skipped. The number handed, or -1.
  int scan(int (*fn)(Reservation*));
};

#endif
