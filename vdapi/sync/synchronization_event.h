// Anything a timer, a child's end or another thread can post: semaphores,
// events, interval timers and the streams. Whoever posts calls post_ready();
// what posting means is the subclass's own.
#ifndef VDAPI_SYNC_SYNCHRONIZATION_EVENT_H
#define VDAPI_SYNC_SYNCHRONIZATION_EVENT_H

class SynchronizationEvent {
 public:
  SynchronizationEvent() = default;
  virtual ~SynchronizationEvent() {}
  SynchronizationEvent(const SynchronizationEvent&) = delete;
  SynchronizationEvent& operator=(const SynchronizationEvent&) = delete;

  // Posts the object. Called from whichever thread posts it (the timer
  // thread for a Timer, the process manager for a child's end), so a
  // subclass's post_ready must be safe on any thread and must not block
  // for long: other timers wait behind it.
  virtual void post_ready() = 0;
};

#endif
