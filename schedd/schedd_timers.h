// The queue daemon's periodic timers. init_wakeup_timers arms them. The
// machine-record timer sends the daemon's record to the collector; the
// other actions (the queue file's compression, the checkpoint clean-up,
// an interactive job's heartbeat) come with the timer family and until
// then log one D_FULLDEBUG line.
#ifndef SCHEDD_SCHEDD_TIMERS_H
#define SCHEDD_SCHEDD_TIMERS_H

#include <atomic>

#include "vdapi/base/vd_string.h"
#include "vdapi/sync/interval_timer.h"

// Sends the daemon's machine record every SCHEDD_INTERVAL (nothing once
// the shutdown has begun).
class ContextTimer : public IntervalTimer {
 public:
  ~ContextTimer() override;
  void IntervalAction() override;
  std::atomic<int> actions{0};  // how many ran (tests)
};

// Compresses the job queue file when its efficiency falls below the
// threshold (percent).
class JobQueueTimer : public IntervalTimer {
 public:
  explicit JobQueueTimer(int threshold) : threshold_(threshold) {}
  ~JobQueueTimer() override;
  void IntervalAction() override;
  void setThreshold(int percent) { threshold_ = percent; }
  int threshold() const { return threshold_; }

 private:
  std::atomic<int> threshold_;
};

// Runs the checkpoint clean-up program every CKPT_CLEANUP_INTERVAL.
class CkptCleanupTimer : public IntervalTimer {
 public:
  ~CkptCleanupTimer() override;
  void IntervalAction() override;
};

// The heartbeat of an interactive job to its API listener.
class HeartbeatTimer : public IntervalTimer {
 public:
  explicit HeartbeatTimer(const string& jobId) : job_id_(jobId) {}
  ~HeartbeatTimer() override;
  void IntervalAction() override;
  const string& jobId() const { return job_id_; }

 private:
  string job_id_;
};

#endif
