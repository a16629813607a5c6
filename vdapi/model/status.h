// Status: what one machine of a step reports about the step there: the
// per-machine status code (names from vd::machineStatusName, one table),
// the exit status of the master task, the start time, messages, and the
// usage of the current dispatch. A step keeps one Status per machine in its
// machine list.
//
// What travels: everything a reader of a report needs. The purge mark is
// the queue daemon's own, kept in its job queue file only; the
// not-yet-applied mark and the starter's pending changes never travel.
#ifndef VDAPI_MODEL_STATUS_H
#define VDAPI_MODEL_STATUS_H

#include "common/ui_list.h"
#include "common/vector.h"
#include "vdapi/model/context.h"
#include "vdapi/model/usage.h"

class Status : public Context {
 public:
  // Per-machine status codes. The numbers are the protocol's. 6, 7, 9 and
  // 17 get no reaction from the queue daemon, and our machine daemon never
  // sends them; codes above 18 are ignored by it (19 and 20 still count as
  // active). Their names here are ours; listings print "Unknown" for them.
  enum state_code : int {
    IDLE = 0,
    PENDING = 1,
    READY = 2,
    STARTING = 3,
    RUNNING = 4,
    SUSPENDED = 5,
    COMPLETE_PENDING = 6,
    REJECT_PENDING = 7,
    REMOVE_SENT = 8,
    REMOVE_PENDING = 9,
    VACATE_SENT = 10,
    COMPLETE = 11,
    REJECTED = 12,
    REMOVED = 13,
    VACATED = 14,
    VACATING = 15,
    SYSTEM_REMOVED = 16,
    TERMINATED = 17,
    PREEMPTED = 18,
    CHECKPOINTING = 19,
    PREEMPT_PENDING = 20,
  };
  // Message levels of setMessage.
  enum msg_level_code : int { MSG_INFO = 1, MSG_ERROR = 2 };

  Status() {}
  ~Status() override;
  int sub_type() const override { return kTypeStatus; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  int state() const { return state_; }
  void state(int code) { state_ = code; }
  int keptState() const { return kept_state_; }
  void keptState(int code) { kept_state_ = code; }
  int exitStatus() const { return exit_status_; }
  void exitStatus(int status) { exit_status_ = status; }
  int startTime() const { return start_time_; }
  void startTime(int t) { start_time_ = t; }
  // The display name of the state ("Running", "Unknown" for unnamed codes).
  const char* stateName() const;
  // Whether the step has ended on this machine: complete, rejected,
  // removed, vacated, vacating or system removed. 15 counts: a starter
  // ends a vacated, flushed or recovered step with it, and a step that
  // ended so must never be taken for running (or complete) afterwards.
  bool isTerminated() const;

  // Appends `text` at `level`; an error sets the message flag (2), an info
  // message sets it to 1 unless it is already 2.
  void setMessage(const string& text, msg_level_code level);
  Vector<string>& messages() { return messages_; }
  int messageFlag() const { return message_flag_; }

  // Set on statuses read back from the job queue file, cleared once the
  // queue daemon applied them. Never travels.
  bool notApplied() const { return not_applied_; }
  void notApplied(bool mark) { not_applied_ = mark; }
  int purgeNotConfirmed() const { return purge_not_confirmed_; }
  void purgeNotConfirmed(int mark) { purge_not_confirmed_ = mark; }

  // The starter's changes not reported yet (elements it owns) and their
  // counter; never travel. addPending takes `change` over (not null);
  // clearPending frees every change and zeroes the counter (a resumed
  // step starts afresh).
  void addPending(Element* change);
  int pendingCount() const { return pending_count_; }
  UiList<Element>& pending() { return pending_; }
  void clearPending();

  // The usage of the current dispatch, or null. The setter takes a
  // reference on `usage` (null allowed) and releases the one held before.
  DispatchUsage* dispatchUsage() const { return dispatch_usage_; }
  void dispatchUsage(DispatchUsage* usage);
  // Replaces the starter's usage of the current dispatch (creating the
  // record when there is none).
  void setStarterRusage(const rusage64& usage);
  // Adds `usage` to the step's usage of the current dispatch (times with
  // carry of microseconds, counters summed; maxrss the larger).
  void accumRusage(const rusage64& usage);

  // Takes what a machine reported: state, kept state, exit status, start
  // time, messages and message flag, and the usage values (into the held
  // dispatch usage). The marks of this side stay.
  void update(Status& reported);

 private:
  DispatchUsage* ensureUsage();

  int state_ = IDLE;
  int kept_state_ = IDLE;
  int exit_status_ = 0;
  int start_time_ = 0;
  Vector<string> messages_{0, 5};
  int message_flag_ = 0;
  bool not_applied_ = false;
  int purge_not_confirmed_ = 0;
  DispatchUsage* dispatch_usage_ = nullptr;
  UiList<Element> pending_;
  int pending_count_ = 0;
};

#endif
