// The records with which vdpurgeschedd follows the failed queue daemon's
// jobs: a PurgeJob around each Job, a PurgeStep for each of its steps (the
// step factory makes them while the central manager's answer is decoded)
// and a PurgeMachine for each machine (the machine factory's).
//
// References: a PurgeJob is held by the job tree, by each step that
// entered the step tree and by each lookup; it deletes its Job at 0. A
// PurgeStep is held by the step tree, by each machine queue that lists
// it, by each lookup, removal thread and order, and by the purge's own
// list until the report; at 0 it leaves its job's step list and lets go of
// its PurgeJob. A step that never entered the tree belongs to its job's
// step list and goes with the Job.
#ifndef COMMANDS_PURGE_SCHEDD_PURGE_RECORDS_H
#define COMMANDS_PURGE_SCHEDD_PURGE_RECORDS_H

#include <atomic>
#include <mutex>

#include "common/ui_list.h"
#include "common/vector.h"
#include "vdapi/base/vd_string.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/vd_machine.h"

class Job;
class PurgeStep;

namespace purge {

// Step states the purge reads (the protocol's numbers).
constexpr int kStepCompleted = 8;
constexpr int kStepRemoved = 10;
constexpr int kStepNotRun = 13;

// True for a step the central manager keeps only until its whole job has
// ended: Completed, Removed or Not Run. Such a step is never purged.
bool isFinalState(int state);

}  // namespace purge

class PurgeJob {
 public:
  // Takes `job` over; the step count is its step list's size now.
  explicit PurgeJob(Job* job);
  PurgeJob(const PurgeJob&) = delete;
  PurgeJob& operator=(const PurgeJob&) = delete;

  Job* job() const { return job_; }
  int stepCount() const { return step_count_; }

  // One reference more or less, traced with `caller` at D_LOCKING. The
  // release that reaches 0 deletes the PurgeJob (and its Job); one below 0
  // aborts the program: a release without a take. Both return the new
  // count. Any thread.
  int get_ref(const char* caller);
  int rel_ref(const char* caller);
  int display_ref();

  // Counts one step of the job that has ended (once per step; the caller
  // keeps the step's own mark). True when every step has. Any thread.
  bool countEndedStep();
  int endedSteps();

  // Takes `step` out of the job's step list, under the list's lock, so
  // that steps of one job may go on different threads.
  void leaveStepList(PurgeStep* step);

 private:
  ~PurgeJob();

  Job* job_;
  int step_count_;
  std::mutex ref_lock_;  // a leaf lock: guards the two counts
  int ref_count_ = 0;
  int ended_steps_ = 0;
  std::mutex list_lock_;  // a leaf lock: the job's step list
};

class PurgeStep : public JobStep {
 public:
  // The step factory (Step::_allocFcn): a new, empty PurgeStep.
  static Step* createPurgeStep();
  PurgeStep() = default;
  ~PurgeStep() override;

  // Step references as the purge traces them; the release that reaches 0
  // deletes the step. Any thread.
  int get_ref(const char* caller);
  int rel_ref(const char* caller);

  // The step's PurgeJob, set once as the step enters the step tree; the
  // step holds the reference it is given.
  PurgeJob* purgeJob() const { return purge_job_; }
  void setPurgeJob(PurgeJob* job) { purge_job_ = job; }

  // 1 for a step rebuilt from the machines' run classes: it gets no mail.
  int reconstructed() const { return reconstructed_; }
  void setReconstructed(int flag) { reconstructed_ = flag; }

  // The per-machine Status changes below need the step's write lock.
  // The Status of `machine` in the machine list, null when not listed.
  Status* statusOf(VdMachine* machine);
  // Code 1 (an order outstanding) or 8: the Status takes the code and
  // the step joins the machine's queue. Code 13 (removed): the Status
  // only. Any other code changes nothing. Returns the machine's code, -1
  // when the machine is not listed.
  int enqueueStep(VdMachine* machine, int code);
  // The step leaves the machine's queue (when `machine` is given) and the
  // Status goes back to 0.
  void dequeueStep(VdMachine* machine);
  // dequeueStep, then enqueueStep with `code`.
  int requeueStep(VdMachine* machine, int code);

  // Marks kept under the step's write lock: the removal has begun (mail,
  // file orders and report follow once), and the step has been counted
  // in its job's ended steps.
  bool removalBegun() const { return removal_begun_; }
  void setRemovalBegun() { removal_begun_ = true; }
  bool countedEnded() const { return counted_ended_; }
  void setCountedEnded() { counted_ended_ = true; }

  // The step is one of the purge's: its report is waited for and it is
  // listed. Set under the step's write lock before its orders go.
  bool inPurge() const { return in_purge_.load(); }
  void setInPurge() { in_purge_.store(true); }

  // The removal's count-down: the step's file orders still to end, plus
  // one for the removal itself. The call that takes it to 0 answers true
  // and sends the step's report. Any thread.
  void setPendingFiles(int n) { pending_files_.store(n); }
  bool fileOrderEnded() { return pending_files_.fetch_sub(1) == 1; }

 private:
  PurgeJob* purge_job_ = nullptr;
  int reconstructed_ = 0;
  bool removal_begun_ = false;
  bool counted_ended_ = false;
  std::atomic<int> pending_files_{0};
  std::atomic<bool> in_purge_{false};
};

class PurgeMachine : public VdMachine {
 public:
  // The machine factory (Machine::_allocFcn): the library names an index
  // machine by its canonical name and a decoded record by "".
  static Machine* allocateMachine(const string& name);
  explicit PurgeMachine(const string& name) : VdMachine(name) {}
  // Frees the queue's links; the steps are not released.
  ~PurgeMachine() override;

  // The steps with an outstanding purge order here. enqueueStep takes a
  // step reference; dequeueStep releases it, after the machine's lock is
  // let go, when the step was queued. Any thread.
  virtual void enqueueStep(PurgeStep* step);
  virtual void dequeueStep(PurgeStep* step);
  int queuedSteps();

  // The ids the machine's run classes list as running that belong to
  // `target`, each as "job.step" (the host of a step id is everything
  // before its last two numbers, compared with nameCompare), appended to
  // `out`.
  void getTargetStepIds(const string& target, Vector<string>& out);

 private:
  std::mutex lock_;  // a leaf lock: the step queue
  UiList<PurgeStep> step_queue_;
};

#endif
