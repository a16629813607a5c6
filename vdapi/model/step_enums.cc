/*
 * Turns the numeric codes of steps into fixed text and tells which step states still hold
 * machines. Enumeration codes, apart from one handled by a switch, index small tables through a
 * shared bounds-checked lookup, so each table's order must follow its enumeration. Flag bits are
 * turned into a bit position first, then looked up in a table of 32. No state is kept between
 * calls, and the names returned as pointers are static text that callers must not free.
 */
#include "vdapi/model/step_enums.h"

namespace {

// Index i names bit 1 << i.
const char* const kFlagNames[32] = {
    "STEP_REJECTED",      "MOVE_JOB_HOLD",    "ORDERED",         "SYSTEM_HOLD",
    "USER_HOLD",          nullptr,            "CPU_LIMIT_USER",  "CORE_LIMIT_USER",
    "DATA_LIMIT_USER",    "FILE_LIMIT_USER",  "RSS_LIMIT_USER",  "STACK_LIMIT_USER",
    "BULKXFER",           "SUSTAINING_JOBSTEP", "JOB_PARALLEL",  "JOB_PVM3",
    "IMMEDIATE",          "NO_ALLOCATE",      "INTERACTIVE",     "API_ACTIVE",
    "API_SYNC_START",     "SYSPRIO_FIXED",    "JOB_USER_EXITS_OK_OLD", "CREDENTIALS_CAPTURED_OLD",
    "NODE_USAGE_SHARED",  "SCHEDD_DOWN",      "CLASS_MAXJOBS",   "USER_MAXJOBS",
    "GROUP_MAXJOBS",      "MAX_QUEUED_STEP",  "DEPENDENT_STEP",  "MAX_STEPS_SCHEDULED",
};

template <int N>
const char* nameIn(const char* const (&names)[N], int code) {
  // N comes from the table itself, so adding a name widens the accepted range. With five names,
  // code 4 gives the last one, while 5 and -1 give "UNKNOWN".
  return code >= 0 && code < N ? names[code] : "UNKNOWN";
}

}  // namespace

const char* vd::stepFlagName(unsigned bit) {
  // `bit & (bit - 1)` clears the lowest set bit, so anything left means several bits were set:
  // 0x18 leaves 0x10 and is refused. Refusing 0 here also matters because the loop below would
  // never reach 1 for it.
  if (bit == 0 || (bit & (bit - 1)) != 0) return nullptr;
  int index = 0;
  while ((bit >> index) != 1u) index++;
  return kFlagNames[index];
}

string vd::stepFlagNames(unsigned flags, const char* separator) {
  string out;
  for (int i = 0; i < 32; i++) {
    // The shift is unsigned so that bit 31, MAX_STEPS_SCHEDULED, can be tested too.
    const char* name = (flags & (1u << i)) ? kFlagNames[i] : nullptr;
    if (name == nullptr) continue;
    out += name;
    // The separator also follows the last name: 0x12 with "," gives "MOVE_JOB_HOLD,USER_HOLD,".
    out += separator;
  }
  return out;
}

const char* vd::stepModeName(int mode) {
  static const char* const kNames[] = {"SERIAL", "PARALLEL", "PVM", "NQS", "SKYLOOM"};
  return nameIn(kNames, mode);
}

const char* vd::stepSharingName(int sharing) {
  static const char* const kNames[] = {"SHARED", "SHARED_STEP", "NOT_SHARED_STEP", "NOT_SHARED", "SLICE_NOT_SHARED"};
  return nameIn(kNames, sharing);
}

const char* vd::parallelTypeName(int type) {
  static const char* const kNames[] = {"UNSPECIFIED", "MASTER", "PARALLEL"};
  return nameIn(kNames, type);
}

const char* vd::checkpointName(int kind) {
  static const char* const kNames[] = {"USER_INITIATED", "SYSTEM_INITIATED", "CHECKPOINT_NO",
                                       "CHECKPOINT_YES", "CHECKPOINT_REF",   "CHECKPOINT_INTERVAL"};
  return nameIn(kNames, kind);
}

const char* vd::ckptExecDirSrcName(int source) {
  // A switch rather than nameIn, so that an out-of-range code reads "NOT_SET" like 0.
  switch (source) {
    case CKPT_EXECDIR_FROM_CONFIG: return "FROM_CONFIG";
    case CKPT_EXECDIR_FROM_JOB: return "FROM_JOB";
    default: return "NOT_SET";
  }
}

const char* vd::stepHoldName(int hold) {
  // Indexed by StepHold, not by flag bits: a system hold is 2 here but 0x8 in the flag word.
  static const char* const kNames[] = {"NO_HOLD", "USER_HOLD", "SYSTEM_HOLD", "USERSYS_HOLD", "REF_HOLD"};
  return nameIn(kNames, hold);
}

const char* vd::notificationName(int kind) {
  static const char* const kNames[] = {"NOTIFY_ALWAYS", "NOTIFY_ERROR",    "NOTIFY_START",
                                       "NOTIFY_NEVER",  "NOTIFY_COMPLETE", "NOTIFY_REF"};
  return nameIn(kNames, kind);
}

const char* vd::rsetTypeName(int type) {
  static const char* const kNames[] = {"RSET_MCM_AFFINITY", "RSET_CONSUMABLE_CPUS", "RSET_USER_DEFINED", "RSET_NONE"};
  return nameIn(kNames, type);
}

const char* vd::mcmOptionName(int which, int value) {
  // Indexed by McmAffinity and McmAllocation.
  static const char* const kMemory[] = {"MEMORY_NONE", "MEMORY_REQUIRED", "MEMORY_PREFERRED"};
  static const char* const kSni[] = {"SNI_NONE", "SNI_REQUIRED", "SNI_PREFERRED"};
  static const char* const kAlloc[] = {"ALLOC_NONE", "ALLOC_ACCUMULATE", "ALLOC_DISTRIBUTE"};
  if (which == 0) return nameIn(kMemory, value);
  if (which == 1) return nameIn(kSni, value);
  // Any `which` other than 0 or 1 is read as the allocation choice.
  return nameIn(kAlloc, value);
}

const char* vd::skJobStateName(int state) {
  static const char* const kNames[] = {"IDLE", "STARTING", "RUNNING", "ENDING", "ENDED", "ERROR"};
  return nameIn(kNames, state);
}

bool vd::holdsDispatchMachines(int state) {
  switch (state) {
    case STATE_PENDING:
    case STATE_STARTING:
    case STATE_RUNNING:
    case STATE_COMPLETE_PENDING:
    case STATE_REJECT_PENDING:
    case STATE_REMOVE_PENDING:
    case STATE_VACATE_PENDING:
    // A preempted step still counts as holding its machines.
    case STATE_PREEMPTED:
    case STATE_PREEMPT_PENDING:
    case STATE_RESUME_PENDING:
      return true;
    // A state added to the enumeration counts as holding nothing until it is listed above.
    default:
      return false;
  }
}
