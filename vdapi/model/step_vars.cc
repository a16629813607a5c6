/*
 * Implements the less trivial parts of StepVars: checking after a decode, process and wall clock
 * limits, and the field table through which the variables are read and written by id. Limits,
 * checkpoint files and the Sky Loom request sit in lazy groups, where write() creates the group
 * and read() does not. Code that only looks therefore has to go through held() or a const
 * accessor. Decoding may create groups needlessly, and verify_content() afterwards releases those
 * left at their defaults.
 */
#include "vdapi/model/step_vars.h"

#include "vdapi/model/job_routes.h"
#include "vdapi/model/attrs_job.h"

// The limits' names are the ones the starter's limit messages give
// (StepVarsLimitGroup).
StepVars::StepVars() {}

// Repairs and tidies but refuses nothing: the result is 1 in every case.
int StepVars::verify_content() {
  // Without the held() test, write() would create a limits group just to label it.
  if (limits_.held()) {
    StepVarsLimitGroup& g = limits_.write();
    for (VdLimit* l : {&g.job_cpu, &g.wall_clock, &g.wall_clock_original, &g.ckpt_time}) {
      // One missing text is enough for setLabels() to be called on the limit.
      if (l->name().length() == 0 || l->label().length() == 0) l->setLabels();
    }
  }
  // A decode writes every group it reads; those that hold only defaults go.
  limits_.shrink();
  ckpt_.shrink();
  sk_.shrink();
  return 1;
}

// An index below 0 or from LIMIT_COUNT up falls back to entry 0, so the reference is valid for any
// input. Being a write access, this creates the limits group; the const overload does not.
ProcessLimit& StepVars::processLimit(int index) {
  return limits_.write().process[index >= 0 && index < LIMIT_COUNT ? index : 0];
}

const ProcessLimit& StepVars::processLimit(int index) const {
  return limits_.read().process[index >= 0 && index < LIMIT_COUNT ? index : 0];
}

namespace {

// kUnlimited is a marker, not an amount; adding seconds would turn it into an ordinary finite
// limit.
long long extended(long long value, long long seconds) { return value == kUnlimited ? value : value + seconds; }

// setValues() takes both values together, so the one not selected is passed back as it was.
void extendLimit(VdLimit& limit, long long seconds, bool hard, bool soft) {
  limit.setValues(soft ? extended(limit.soft(), seconds) : limit.soft(),
                  hard ? extended(limit.hard(), seconds) : limit.hard());
}

}  // namespace

// With 10 minutes and both flags set, a soft limit of 3600 becomes 4200 while an unlimited hard
// one stays. The original pair gets the same addition as the current one. The accessors used are
// the writing ones, so the limits group exists afterwards.
void StepVars::extendWallClock(int minutes, bool hard, bool soft) {
  // Widened before multiplying: 40,000,000 minutes are 2,400,000,000 seconds, too many for a
  // 32-bit int.
  long long seconds = static_cast<long long>(minutes) * 60;
  extendLimit(wallClockLimit(), seconds, hard, soft);
  extendLimit(wallClockOriginal(), seconds, hard, soft);
}

namespace {

// Lays the limits out as one flat row: slots 0 to LIMIT_COUNT - 1 are the soft values, the next
// LIMIT_COUNT the hard ones. Slot LIMIT_COUNT + 2 is thus the hard value of limit 2. The reference
// lets the caller store in place.
long long& limitSlot(Context& c, int i) {
  ProcessLimit& l = static_cast<StepVars&>(c).processLimit(i % LIMIT_COUNT);
  return i < LIMIT_COUNT ? l.softRef() : l.hardRef();
}

// Must keep the same slot order as limitSlot(). The const cast picks the overload that reads
// without creating the group.
long long readLimit(Context& c, int i) {
  const ProcessLimit& l = static_cast<const StepVars&>(c).processLimit(i % LIMIT_COUNT);
  return i < LIMIT_COUNT ? l.soft() : l.hard();
}

int& shapeSlot(Context& c, int i) { return static_cast<StepVars&>(c).skShape()[i]; }

// Const for the same reason as readLimit(): looking at the shape must not create a Sky Loom group.
int readShape(Context& c, int i) { return static_cast<const StepVars&>(c).skShape()[i]; }

// The rotate request is bit 0x10 of the flag word; it has its own number
// for the requested-attribute lists.
vd::Field rotateField() {
  return vd::makeField(
      VD_VarsSkRotate, "VD_VarsSkRotate",
      [](Context& c) { return Element::allocate_int((static_cast<StepVars&>(c).flags() & VARS_SK_ROTATE) != 0); },
      [](Context& c, Element* v) {
        int on = 0;
        // A missing or non-integer value reports 0 and leaves the flag word untouched.
        if (v == nullptr || !v->to_int(on)) return 0;
        StepVars& sv = static_cast<StepVars&>(c);
        // Changes this one bit only: 0x13 switched off becomes 0x03, and 0x03 switched on becomes
        // 0x13. VD_VarsFlags carries the same word whole.
        sv.setFlags(on ? (sv.flags() | VARS_SK_ROTATE) : (sv.flags() & ~VARS_SK_ROTATE));
        return 1;
      },
      nullptr, vd::kEveryDest, 0, 0);
}

}  // namespace

const vd::FieldTable& StepVars::fieldTable() {
  using SV = StepVars;
  // Both arrays are static because kTable keeps a pointer to kFields and callers get a reference
  // to kTable; they are built once and shared by all StepVars objects.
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
      vd::stringField<Ckpt<&StepVarsCkptGroup::dir>{}>(VD_VarsCkptDir, "VD_VarsCkptDir"),
      vd::stringField<Ckpt<&StepVarsCkptGroup::file>{}>(VD_VarsCkptFile, "VD_VarsCkptFile"),
      vd::stringField<Ckpt<&StepVarsCkptGroup::execute_dir>{}>(VD_VarsCkptExecuteDir, "VD_VarsCkptExecuteDir"),
      vd::intField<&SV::ckpt_exec_dir_src_>(VD_VarsCkptExecDirSrc, "VD_VarsCkptExecDirSrc"),
      vd::intField<&SV::flags_>(VD_VarsFlags, "VD_VarsFlags"),
      // The step's word saved by a move: the proxy's re-parse knows none.
      vd::narrowed(vd::intField<&SV::saved_flags_>(VD_VarsSavedFlags, "VD_VarsSavedFlags"),
                   vd::notFromProxyOrStarter),
      vd::int64Field<&SV::disk_>(VD_VarsDisk, "VD_VarsDisk"),
      vd::int64Field<&SV::image_size_>(VD_VarsImageSize, "VD_VarsImageSize"),
      vd::intField<&SV::user_priority_>(VD_VarsUserPriority, "VD_VarsUserPriority"),
      vd::intField<&SV::machine_order_>(VD_VarsMachineOrder, "VD_VarsMachineOrder"),
      vd::intField<&SV::blocking_>(VD_VarsBlocking, "VD_VarsBlocking"),
      vd::intField<&SV::blocking_factor_>(VD_VarsBlockingFactor, "VD_VarsBlockingFactor"),
      vd::intField<Sk<&StepVarsSkyLoomGroup::node_mode>{}>(VD_VarsSkNodeMode, "VD_VarsSkNodeMode"),
      vd::int64GroupField<limitSlot, 2 * LIMIT_COUNT, readLimit>(VD_VarsProcessLimits, "VD_VarsProcessLimits"),
      vd::contextField<Limit<&StepVarsLimitGroup::job_cpu>{}>(VD_VarsJobCpuLimit, "VD_VarsJobCpuLimit"),
      vd::contextField<Limit<&StepVarsLimitGroup::wall_clock>{}>(VD_VarsWallClockLimit, "VD_VarsWallClockLimit"),
      vd::contextField<Limit<&StepVarsLimitGroup::wall_clock_original>{}>(VD_VarsWallClockOriginal,
                                                                         "VD_VarsWallClockOriginal"),
      vd::contextField<Limit<&StepVarsLimitGroup::ckpt_time>{}>(VD_VarsCkptTimeLimit, "VD_VarsCkptTimeLimit"),
      vd::stringVectorField<Ckpt<&StepVarsCkptGroup::ctl_files>{}>(VD_VarsCtlFiles, "VD_VarsCtlFiles"),
      vd::intField<Sk<&StepVarsSkyLoomGroup::size>{}>(VD_VarsSkSize, "VD_VarsSkSize"),
      vd::intGroupField<shapeSlot, 3, readShape>(VD_VarsSkShape, "VD_VarsSkShape"),
      vd::intField<Sk<&StepVarsSkyLoomGroup::connection>{}>(VD_VarsSkConnection, "VD_VarsSkConnection"),
      vd::stringField<Sk<&StepVarsSkyLoomGroup::partition>{}>(VD_VarsSkPartition, "VD_VarsSkPartition"),
      rotateField(),
  };
  static const vd::FieldTable kTable{"StepVars", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}
