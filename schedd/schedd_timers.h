// The queue daemon's periodic timers. init_wakeup_timers arms the first
// three; each interactive job's record arms its heartbeat.
#ifndef SCHEDD_SCHEDD_TIMERS_H
#define SCHEDD_SCHEDD_TIMERS_H

#include <atomic>

#include "vdapi/base/vd_string.h"
#include "vdapi/sync/interval_timer.h"

class Machine;

// Sends the daemon's machine record every SCHEDD_INTERVAL (nothing once
// the shutdown has begun).
class ContextTimer : public IntervalTimer {
 public:
  ~ContextTimer() override;
  void IntervalAction() override;
  std::atomic<int> actions{0};  // how many ran (tests)
};

// Compresses the job queue file when its dead space passes the threshold
// (percent, kept within 10 to 90), and adapts its own interval to how fast
// dead space builds up. It reaches the queue only through the daemon's
// door, held for each call alone: shutdown deletes the queue under it.
class JobQueueTimer : public IntervalTimer {
 public:
  explicit JobQueueTimer(int threshold) : threshold_(clampThreshold(threshold)) {}
  ~JobQueueTimer() override;
  void IntervalAction() override;
  void setThreshold(int percent) { threshold_ = clampThreshold(percent); }
  int threshold() const { return threshold_; }
  static int clampThreshold(int percent) { return percent < 10 ? 10 : (percent > 90 ? 90 : percent); }

  // One pass's decision from the interval (ms), the threshold, the file's
  // efficiency (percent of live records) and its size in bytes.
  struct Plan {
    bool compress;
    int interval;  // the interval from now on
  };
  static Plan plan(int interval, int threshold, int efficiency, int size);

 private:
  std::atomic<int> threshold_;
};

// Runs the checkpoint clean-up program (CKPT_CLEANUP_PROGRAM) every
// CKPT_CLEANUP_INTERVAL as the administrative user, on the list of
// checkpoint files moved aside for the run; whatever lines the program
// leaves in that file go back on the list.
class CkptCleanupTimer : public IntervalTimer {
 public:
  ~CkptCleanupTimer() override;
  void IntervalAction() override;
  // Appends the lines of `temp` to `list`, under the list's lock.
  static void copyList(const string& list, const string& temp);
};

// The heartbeat of an interactive job: its API process must keep taking
// connections, checked once a minute at first and every ten minutes at
// last; three failed attempts in one check complete the job on a thread of
// its own.
class HeartbeatTimer : public IntervalTimer {
 public:
  // `host` is the job's submitting host, where its API process listens at
  // `port`. A host without a machine record leaves the timer idle.
  HeartbeatTimer(const string& jobId, int submitTime, const string& host, int port);
  ~HeartbeatTimer() override;
  void IntervalAction() override;
  const string& jobId() const { return job_id_; }
  int ticks() const { return ticks_; }

 protected:
  // One connection attempt to the API process: non-zero when it accepted.
  virtual int attempt();
  // Up to three attempts, 1 and 2 seconds apart; the forced completion
  // when all failed.
  void connectToAPI();
  static void forceCompleteThread(void* jobId, void* submitTime);

 private:
  string job_id_;
  int submit_time_ = 0;
  int port_ = -1;
  // Looked up by name at each attempt: a machine record may be gone by the
  // time a late period runs (a test's teardown frees them all).
  string host_;
  int ticks_ = 1;
};

#endif
