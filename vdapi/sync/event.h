// A one-shot event: one side waits, another posts a code once. A child's
// end, an outbound request's result and a timer's expiry reach their
// waiter this way. The first post wins; later ones change nothing.
#ifndef VDAPI_SYNC_EVENT_H
#define VDAPI_SYNC_EVENT_H

#include <condition_variable>
#include <mutex>

#include "vdapi/sync/semaphore.h"
#include "vdapi/sync/synchronization_event.h"

class Event : public SynchronizationEvent {
 public:
  Event();
  // Posts -1 when nothing was posted (under the event's semaphore), so a
  // waiter never waits on an event that is gone, then waits until every
  // waiter has left wait() before the event's memory goes.
  ~Event() override;

  // Posts 0 unless already posted, under the event's semaphore. Any thread.
  void post_ready() override;
  // Posts `code` and wakes every waiter; an event already posted keeps its
  // first code. Callers that must not race with the destructor post
  // through post_ready, or hold the event's semaphore. Any thread.
  void do_post(int code);
  // Blocks until the event is posted and returns the code (at once when it
  // already is). The thread control is given up while it waits.
  int wait();
  // The same for at most `timeout_ms`: 1 with the code in *code (may be
  // null) once posted, 0 when the time passed first.
  int waitFor(int timeout_ms, int* code = nullptr);

  // 1 once posted, else 0.
  int posted() const;
  // The posted code; 0 before any post.
  int code() const;

 private:
  Semaphore lock_{1, 0};  // orders post_ready and the destructor's post
  mutable std::mutex m_;
  std::condition_variable cv_;
  int code_ = 0;     // under m_
  int posted_ = 0;   // under m_
  int waiters_ = 0;  // under m_
};

#endif
