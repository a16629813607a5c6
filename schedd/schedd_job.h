// ScheddJob: the queue daemon's record beside each job it holds. The job
// tree holds one reference; transactions, threads and each ScheddStep of
// the job hold their own. The release that reaches 0 deletes the record,
// and with it the job; a release below 0 is a broken invariant and stops
// the program.
#ifndef SCHEDD_SCHEDD_JOB_H
#define SCHEDD_SCHEDD_JOB_H

#include <atomic>

#include "vdapi/sync/semaphore.h"

class HeartbeatTimer;
class LmJob;

class ScheddJob {
 public:
  // Takes `job` over. For an interactive job (API flag 1) makes its
  // heartbeat timer and arms it.
  explicit ScheddJob(LmJob* job);
  // Stops and deletes the heartbeat, drops the API queue of an interactive
  // job on the machine of its API host (when that machine exists), deletes
  // the job.
  virtual ~ScheddJob();
  ScheddJob(const ScheddJob&) = delete;
  ScheddJob& operator=(const ScheddJob&) = delete;

  // The reference count: get_ref adds one and returns the new count;
  // rel_ref takes one away, deletes the record at 0 and stops the program
  // below 0. The label is not used. Any thread.
  virtual int get_ref(const char* label);
  virtual int rel_ref(const char* label);
  virtual int display_ref();

  // get_ref, then "%s: Job %s, jobRef count incremented to %d." at
  // D_LOCKING when the job has a queue-daemon host name.
  int get_jobRef(const char* caller);
  // rel_ref with its trace: "decremented" at D_LOCKING, or the "Job
  // deleted." line at D_ALWAYS when the record went.
  int rel_jobRef(const char* caller);

  // Job::resolveRemoteClusterFiles on the job; 0.
  int resolvePathNames();

  LmJob* job() const { return job_; }
  int stepCount() const { return step_count_; }
  // The ended steps, counted by the state machine. Two steps of one job
  // may end at once on two threads: the increment is atomic, and only the
  // call whose result equals the step count ends the job.
  int endedSteps() const { return ended_steps_.load(); }
  int addEndedStep() { return ended_steps_.fetch_add(1) + 1; }
  // Set by the job's completion for an API client; read by the state
  // machine of any of the job's steps.
  int completing() const { return completing_.load(); }
  void setCompleting(int v) { completing_.store(v); }
  // Sets the completing flag; its value before (0 for the one caller that
  // completes the job).
  int markCompleting() { return completing_.exchange(1); }
  HeartbeatTimer* heartbeat() const { return heartbeat_; }
  // Set by start-up recovery for a job whose steps were all final when it
  // was read back: its end may already have written its history record.
  bool endedBeforeRestart() const { return ended_before_restart_.load(); }
  void setEndedBeforeRestart() { ended_before_restart_.store(true); }

  // Taken shared while the job is routed to a peer or examined whole.
  Semaphore jobLock{1, 0};

 private:
  LmJob* job_;
  int step_count_;
  std::atomic<int> ended_steps_{0};
  std::atomic<int> completing_{0};
  std::atomic<bool> ended_before_restart_{false};
  HeartbeatTimer* heartbeat_ = nullptr;
  std::atomic<int> ref_count_{0};
};

#endif
