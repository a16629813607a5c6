// StepVars: the variables of a step that the job command file sets (files,
// class, account, notification, hold, checkpointing, limits, Sky Loom
// request), reached by JobStep::stepVars(). Type 101. The environment is a
// private field (job_routes.h): it reaches the owner's query and the
// machines that run the step, never the central manager or the history.
// The limits, the checkpoint files and the Sky Loom request are held only
// once set (step_groups.h); their non-const accessors make them.
#ifndef VDAPI_MODEL_STEP_VARS_H
#define VDAPI_MODEL_STEP_VARS_H

#include "common/vector.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/context.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/lazy_group.h"
#include "vdapi/model/step_groups.h"
#include "vdapi/model/step_limits.h"

class StepVars : public Context {
 public:
  StepVars();
  int sub_type() const override { return kTypeStepVars; }
  // A received step's limits that came without their labels (or with
  // empty ones) take those of their kinds, so that messages name them.
  int verify_content() override;
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  // name=value entries. Cleared before a re-parse.
  Vector<string>& environment() { return environment_; }
  int envCopy() const { return env_copy_; }  // 0 all (default), 1 master
  void setEnvCopy(int v) { env_copy_ = v; }
  string& initialDir() { return initial_dir_; }
  string& inputFile() { return input_; }
  string& outputFile() { return output_; }
  string& errorFile() { return error_; }
  string& shell() { return shell_; }
  string& jobClass() { return job_class_; }
  string& account() { return account_; }
  string& group() { return group_; }
  string& comment() { return comment_; }
  int notification() const { return notification_; }
  void setNotification(int v) { notification_ = v; }
  string& notifyUser() { return notify_user_; }
  int hold() const { return hold_; }  // StepHold
  void setHold(int v) { hold_ = v; }
  // The hold-until time, 0 for none.
  long long startDate() const { return start_date_; }
  void setStartDate(long long t) { start_date_ = t; }
  int checkpoint() const { return checkpoint_; }  // CheckpointKind
  void setCheckpoint(int v) { checkpoint_ = v; }
  string& ckptDir() { return ckpt_.write().dir; }
  string& ckptFile() { return ckpt_.write().file; }
  string& ckptExecuteDir() { return ckpt_.write().execute_dir; }
  const string& ckptDir() const { return ckpt_.read().dir; }
  const string& ckptFile() const { return ckpt_.read().file; }
  const string& ckptExecuteDir() const { return ckpt_.read().execute_dir; }
  int ckptExecDirSrc() const { return ckpt_exec_dir_src_; }
  void setCkptExecDirSrc(int v) { ckpt_exec_dir_src_ = v; }
  int flags() const { return flags_; }  // StepVarsFlag bits
  void setFlags(int v) { flags_ = v; }
  // The flag word kept while a job moves between clusters.
  int savedFlags() const { return saved_flags_; }
  void setSavedFlags(int v) { saved_flags_ = v; }
  long long disk() const { return disk_; }  // KB
  void setDisk(long long kb) { disk_ = kb; }
  long long imageSize() const { return image_size_; }  // KB
  void setImageSize(long long kb) { image_size_ = kb; }
  int userPriority() const { return user_priority_; }
  void setUserPriority(int v) { user_priority_ = v; }
  // Nonzero "CPUS", 0 "MACHPRIO".
  int machineOrder() const { return machine_order_; }
  void setMachineOrder(int v) { machine_order_ = v; }
  int blocking() const { return blocking_; }  // Blocking
  int blockingFactor() const { return blocking_factor_; }
  void setBlocking(int kind, int factor) {
    blocking_ = kind;
    blocking_factor_ = factor;
  }

  // Process limits by ProcessLimitIndex; an index out of range gives core.
  ProcessLimit& processLimit(int index);
  const ProcessLimit& processLimit(int index) const;
  VdLimit& jobCpuLimit() { return limits_.write().job_cpu; }
  VdLimit& wallClockLimit() { return limits_.write().wall_clock; }
  VdLimit& wallClockOriginal() { return limits_.write().wall_clock_original; }
  VdLimit& ckptTimeLimit() { return limits_.write().ckpt_time; }
  const VdLimit& jobCpuLimit() const { return limits_.read().job_cpu; }
  const VdLimit& wallClockLimit() const { return limits_.read().wall_clock; }
  const VdLimit& wallClockOriginal() const { return limits_.read().wall_clock_original; }
  const VdLimit& ckptTimeLimit() const { return limits_.read().ckpt_time; }
  // Adds `minutes` to the wall clock limit, current and original pair: the
  // hard value when `hard`, the soft when `soft`. Unlimited values stay.
  void extendWallClock(int minutes, bool hard, bool soft);

  int skSize() const { return sk_.read().size; }
  int* skShape() { return sk_.write().shape; }  // x, y, z
  const int* skShape() const { return sk_.read().shape; }
  int skConnection() const { return sk_.read().connection; }
  string& skPartition() { return sk_.write().partition; }
  const string& skPartition() const { return sk_.read().partition; }
  int skNodeMode() const { return sk_.read().node_mode; }  // 1 CO, 2 VN
  void setSkRequest(int size, int connection, int node_mode) {
    StepVarsSkyLoomGroup& sk = sk_.write();
    sk.size = size;
    sk.connection = connection;
    sk.node_mode = node_mode;
  }
  // The control and error files of the transparent checkpoint product.
  Vector<string>& ctlFiles() { return ckpt_.write().ctl_files; }

 private:
  Vector<string> environment_{0, 5};
  int env_copy_ = 0;
  string initial_dir_;
  string input_;
  string output_;
  string error_;
  string shell_;
  string job_class_;
  string account_;
  string group_;
  string comment_;
  int notification_ = NOTIFY_COMPLETE;
  string notify_user_;
  int hold_ = NO_HOLD;
  long long start_date_ = 0;
  int checkpoint_ = CKPT_NO;
  vd::LazyGroup<StepVarsCkptGroup> ckpt_;
  int ckpt_exec_dir_src_ = CKPT_EXECDIR_NOT_SET;
  int flags_ = 0;
  int saved_flags_ = 0;
  long long disk_ = 0;
  long long image_size_ = 0;
  int user_priority_ = 50;
  int machine_order_ = 0;
  int blocking_ = BLOCKING_UNSPECIFIED;
  int blocking_factor_ = 0;
  vd::LazyGroup<StepVarsLimitGroup> limits_;
  vd::LazyGroup<StepVarsSkyLoomGroup> sk_;

  // The field table's paths into the groups.
  template <auto M>
  using Ckpt = vd::InGroup<&StepVars::ckpt_, M>;
  template <auto M>
  using Limit = vd::InGroup<&StepVars::limits_, M>;
  template <auto M>
  using Sk = vd::InGroup<&StepVars::sk_, M>;
};

#endif
