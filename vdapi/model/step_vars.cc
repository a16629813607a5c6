#include "vdapi/model/step_vars.h"

#include "vdapi/model/job_routes.h"
#include "vdapi/model/attrs_job.h"

StepVars::StepVars() {
  job_cpu_limit_.setKind(LIMIT_KIND_JOB_CPU);
  wall_clock_limit_.setKind(LIMIT_KIND_WALL_CLOCK);
  wall_clock_original_.setKind(LIMIT_KIND_WALL_CLOCK);
  ckpt_time_limit_.setKind(LIMIT_KIND_CKPT_TIME);
  // Their names are the ones the starter's limit messages give.
  job_cpu_limit_.setLabels();
  wall_clock_limit_.setLabels();
  wall_clock_original_.setLabels();
  ckpt_time_limit_.setLabels();
  for (int i = 0; i < LIMIT_COUNT; i++) limits_[i].setName(vd::processLimitName(i));
}

int StepVars::verify_content() {
  for (VdLimit* l : {&job_cpu_limit_, &wall_clock_limit_, &wall_clock_original_, &ckpt_time_limit_}) {
    if (l->name().length() == 0 || l->label().length() == 0) l->setLabels();
  }
  return 1;
}

ProcessLimit& StepVars::processLimit(int index) {
  return limits_[index >= 0 && index < LIMIT_COUNT ? index : 0];
}

namespace {

long long extended(long long value, long long seconds) { return value == kUnlimited ? value : value + seconds; }

void extendLimit(VdLimit& limit, long long seconds, bool hard, bool soft) {
  limit.setValues(soft ? extended(limit.soft(), seconds) : limit.soft(),
                  hard ? extended(limit.hard(), seconds) : limit.hard());
}

}  // namespace

void StepVars::extendWallClock(int minutes, bool hard, bool soft) {
  long long seconds = static_cast<long long>(minutes) * 60;
  extendLimit(wall_clock_limit_, seconds, hard, soft);
  extendLimit(wall_clock_original_, seconds, hard, soft);
}

namespace {

long long& limitSlot(Context& c, int i) {
  ProcessLimit& l = static_cast<StepVars&>(c).processLimit(i % LIMIT_COUNT);
  return i < LIMIT_COUNT ? l.softRef() : l.hardRef();
}

int& shapeSlot(Context& c, int i) { return static_cast<StepVars&>(c).skShape()[i]; }

// The rotate request is bit 0x10 of the flag word; it has its own number
// for the requested-attribute lists.
vd::Field rotateField() {
  return vd::makeField(
      VD_VarsSkRotate, "VD_VarsSkRotate",
      [](Context& c) { return Element::allocate_int((static_cast<StepVars&>(c).flags() & VARS_SK_ROTATE) != 0); },
      [](Context& c, Element* v) {
        int on = 0;
        if (v == nullptr || !v->to_int(on)) return 0;
        StepVars& sv = static_cast<StepVars&>(c);
        sv.setFlags(on ? (sv.flags() | VARS_SK_ROTATE) : (sv.flags() & ~VARS_SK_ROTATE));
        return 1;
      },
      nullptr, vd::kEveryDest, 0, 0);
}

}  // namespace

const vd::FieldTable& StepVars::fieldTable() {
  using SV = StepVars;
  static const vd::Field kFields[] = {
      vd::stringVectorField<&SV::environment_>(VD_VarsEnvironment, "VD_VarsEnvironment", vd::kEnvironmentDests,
                                               vd::kPrivate),
      vd::intField<&SV::env_copy_>(VD_VarsEnvCopy, "VD_VarsEnvCopy"),
      vd::stringField<&SV::job_class_>(VD_VarsJobClass, "VD_VarsJobClass"),
      vd::stringField<&SV::initial_dir_>(VD_VarsInitialDir, "VD_VarsInitialDir"),
      vd::stringField<&SV::input_>(VD_VarsInput, "VD_VarsInput"),
      vd::stringField<&SV::output_>(VD_VarsOutput, "VD_VarsOutput"),
      vd::stringField<&SV::error_>(VD_VarsError, "VD_VarsError"),
      vd::stringField<&SV::shell_>(VD_VarsShell, "VD_VarsShell"),
      vd::stringField<&SV::account_>(VD_VarsAccount, "VD_VarsAccount"),
      vd::stringField<&SV::group_>(VD_VarsGroup, "VD_VarsGroup"),
      vd::stringField<&SV::comment_>(VD_VarsComment, "VD_VarsComment"),
      vd::intField<&SV::notification_>(VD_VarsNotification, "VD_VarsNotification"),
      vd::stringField<&SV::notify_user_>(VD_VarsNotifyUser, "VD_VarsNotifyUser"),
      vd::intField<&SV::hold_>(VD_VarsHold, "VD_VarsHold"),
      vd::int64Field<&SV::start_date_>(VD_VarsStartDate, "VD_VarsStartDate"),
      vd::intField<&SV::checkpoint_>(VD_VarsCheckpoint, "VD_VarsCheckpoint"),
      vd::stringField<&SV::ckpt_dir_>(VD_VarsCkptDir, "VD_VarsCkptDir"),
      vd::stringField<&SV::ckpt_file_>(VD_VarsCkptFile, "VD_VarsCkptFile"),
      vd::stringField<&SV::ckpt_execute_dir_>(VD_VarsCkptExecuteDir, "VD_VarsCkptExecuteDir"),
      vd::intField<&SV::ckpt_exec_dir_src_>(VD_VarsCkptExecDirSrc, "VD_VarsCkptExecDirSrc"),
      vd::intField<&SV::flags_>(VD_VarsFlags, "VD_VarsFlags"),
      vd::intField<&SV::saved_flags_>(VD_VarsSavedFlags, "VD_VarsSavedFlags"),
      vd::int64Field<&SV::disk_>(VD_VarsDisk, "VD_VarsDisk"),
      vd::int64Field<&SV::image_size_>(VD_VarsImageSize, "VD_VarsImageSize"),
      vd::intField<&SV::user_priority_>(VD_VarsUserPriority, "VD_VarsUserPriority"),
      vd::intField<&SV::machine_order_>(VD_VarsMachineOrder, "VD_VarsMachineOrder"),
      vd::intField<&SV::blocking_>(VD_VarsBlocking, "VD_VarsBlocking"),
      vd::intField<&SV::blocking_factor_>(VD_VarsBlockingFactor, "VD_VarsBlockingFactor"),
      vd::intField<&SV::sk_node_mode_>(VD_VarsSkNodeMode, "VD_VarsSkNodeMode"),
      vd::int64GroupField<limitSlot, 2 * LIMIT_COUNT>(VD_VarsProcessLimits, "VD_VarsProcessLimits"),
      vd::contextField<&SV::job_cpu_limit_>(VD_VarsJobCpuLimit, "VD_VarsJobCpuLimit"),
      vd::contextField<&SV::wall_clock_limit_>(VD_VarsWallClockLimit, "VD_VarsWallClockLimit"),
      vd::contextField<&SV::wall_clock_original_>(VD_VarsWallClockOriginal, "VD_VarsWallClockOriginal"),
      vd::contextField<&SV::ckpt_time_limit_>(VD_VarsCkptTimeLimit, "VD_VarsCkptTimeLimit"),
      vd::stringVectorField<&SV::ctl_files_>(VD_VarsCtlFiles, "VD_VarsCtlFiles"),
      vd::intField<&SV::sk_size_>(VD_VarsSkSize, "VD_VarsSkSize"),
      vd::intGroupField<shapeSlot, 3>(VD_VarsSkShape, "VD_VarsSkShape"),
      vd::intField<&SV::sk_connection_>(VD_VarsSkConnection, "VD_VarsSkConnection"),
      vd::stringField<&SV::sk_partition_>(VD_VarsSkPartition, "VD_VarsSkPartition"),
      rotateField(),
  };
  static const vd::FieldTable kTable{"StepVars", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}
