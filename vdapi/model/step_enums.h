// The enumerations of the step tree: step states, the step flag word, and
// the small code families of steps and their variables. Each text a
// listing prints comes from one table: state names from vd::stepStateName
// (vdapi/base/names.h), flag names from stepFlagName below.
#ifndef VDAPI_MODEL_STEP_ENUMS_H
#define VDAPI_MODEL_STEP_ENUMS_H

#include "vdapi/base/vd_string.h"

// Step states, one numbering for every program.
enum StepState : int {
  STATE_IDLE = 0,
  STATE_PENDING = 1,
  STATE_STARTING = 2,
  STATE_RUNNING = 3,
  STATE_COMPLETE_PENDING = 4,
  STATE_REJECT_PENDING = 5,
  STATE_REMOVE_PENDING = 6,
  STATE_VACATE_PENDING = 7,
  STATE_COMPLETED = 8,
  STATE_REJECTED = 9,
  STATE_REMOVED = 10,
  STATE_VACATED = 11,
  STATE_CANCELED = 12,
  STATE_NOT_RUN = 13,
  STATE_TERMINATED = 14,
  STATE_IDLE_15 = 15,  // handled as Idle
  STATE_SUBMISSION_ERR = 16,
  STATE_HOLD = 17,
  STATE_DEFERRED = 18,
  STATE_NOT_QUEUED = 19,
  STATE_PREEMPTED = 20,
  STATE_PREEMPT_PENDING = 21,
  STATE_RESUME_PENDING = 22,
  STATE_LAST = STATE_RESUME_PENDING,
};

// Bits of the step flag word (Step::flags()). 0x20 has no name and is
// never printed. Kept apart from the derived word a listing makes, whose
// 0x800000 means "checkpointing": here it is CREDENTIALS_CAPTURED_OLD.
enum StepFlag : unsigned {
  STEP_REJECTED = 0x1u,
  MOVE_JOB_HOLD = 0x2u,  // counts as a system hold
  ORDERED = 0x4u,        // favoured; sorted first
  SYSTEM_HOLD = 0x8u,
  USER_HOLD = 0x10u,
  CPU_LIMIT_USER = 0x40u,
  CORE_LIMIT_USER = 0x80u,
  DATA_LIMIT_USER = 0x100u,
  FILE_LIMIT_USER = 0x200u,
  RSS_LIMIT_USER = 0x400u,
  STACK_LIMIT_USER = 0x800u,
  BULKXFER = 0x1000u,
  SUSTAINING_JOBSTEP = 0x2000u,
  JOB_PARALLEL = 0x4000u,
  JOB_PVM3 = 0x8000u,
  IMMEDIATE = 0x10000u,
  NO_ALLOCATE = 0x20000u,
  INTERACTIVE = 0x40000u,
  API_ACTIVE = 0x80000u,
  API_SYNC_START = 0x100000u,
  SYSPRIO_FIXED = 0x200000u,
  JOB_USER_EXITS_OK_OLD = 0x400000u,     // legacy, never set
  CREDENTIALS_CAPTURED_OLD = 0x800000u,  // legacy, never set
  NODE_USAGE_SHARED = 0x1000000u,
  SCHEDD_DOWN = 0x2000000u,
  CLASS_MAXJOBS = 0x4000000u,
  USER_MAXJOBS = 0x8000000u,
  GROUP_MAXJOBS = 0x10000000u,
  MAX_QUEUED_STEP = 0x20000000u,
  DEPENDENT_STEP = 0x40000000u,
  MAX_STEPS_SCHEDULED = 0x80000000u,
};

namespace vd {

// The name of one flag bit ("STEP_REJECTED" for 0x1); null for 0x20, for
// a word that is not a single bit, and for 0. Static text; any thread.
const char* stepFlagName(unsigned bit);

// The names of the bits set in `flags`, in ascending bit order, each
// followed by `separator` (the unnamed 0x20 is left out).
string stepFlagNames(unsigned flags, const char* separator);

// Whether a step in `state` holds the machines of its dispatch: from
// Pending until its end or its return to Idle.
bool holdsDispatchMachines(int state);

}  // namespace vd

// Job mode (the step's job type).
enum StepMode : int { MODE_SERIAL = 0, MODE_PARALLEL = 1, MODE_PVM = 2, MODE_NQS = 3, MODE_SKY_LOOM = 4 };

enum StepSharing : int {
  SHARED = 0,
  SHARED_STEP = 1,
  NOT_SHARED_STEP = 2,
  NOT_SHARED = 3,
  SLICE_NOT_SHARED = 4,
};

enum LargePage : int { LARGE_PAGE_N = 0, LARGE_PAGE_Y = 1, LARGE_PAGE_M = 2 };

enum SkConnection : int { SK_MESH = 0, SK_TORUS = 1, SK_PREFER_TORUS = 3 };

enum RsetType : int { RSET_MCM_AFFINITY = 0, RSET_CONSUMABLE_CPUS = 1, RSET_USER_DEFINED = 2, RSET_NONE = 3 };

// Step::mcmOption, numbered within each of its three choices so that 0, a
// step's value before any rset, reads "none": memory and SNI affinity
// (options 0 and 1) take McmAffinity, the allocation (option 2) McmAllocation.
enum McmAffinity : int { MCM_NONE = 0, MCM_REQUIRED = 1, MCM_PREFERRED = 2 };
enum McmAllocation : int { MCM_ALLOC_NONE = 0, MCM_ACCUMULATE = 1, MCM_DISTRIBUTE = 2 };

// StepVars::hold. The hold requests' own codes are VdHoldType.
enum StepHold : int { NO_HOLD = 0, HOLD_USER = 1, HOLD_SYSTEM = 2, HOLD_USERSYS = 3, HOLD_REF = 4 };

enum Notification : int {
  NOTIFY_ALWAYS = 0,
  NOTIFY_ERROR = 1,
  NOTIFY_START = 2,
  NOTIFY_NEVER = 3,
  NOTIFY_COMPLETE = 4,
  NOTIFY_REF = 5,
};

enum CheckpointKind : int {
  CKPT_USER_INITIATED = 0,
  CKPT_SYSTEM_INITIATED = 1,
  CKPT_NO = 2,
  CKPT_YES = 3,
  CKPT_REF = 4,
  CKPT_INTERVAL = 5,
};

enum CkptExecDirSrc : int { CKPT_EXECDIR_NOT_SET = 0, CKPT_EXECDIR_FROM_CONFIG = 1, CKPT_EXECDIR_FROM_JOB = 2 };

// Bits of StepVars::flags().
enum StepVarsFlag : int {
  VARS_RESTART = 0x1,
  VARS_RESTART_FROM_CKPT = 0x2,
  VARS_RESTART_ON_SAME_NODES = 0x4,
  VARS_SK_ROTATE = 0x10,
};

enum Blocking : int { BLOCKING_UNSPECIFIED = 0, BLOCKING_UNLIMITED = 1, BLOCKING_FACTOR = 2 };

// StepList order kind.
enum StepOrder : int { STEPS_SEQUENTIAL = 0, STEPS_INDEPENDENT = 1 };

// Job kind.
enum JobKind : int { JOB_BATCH = 0, JOB_INTERACTIVE = 1 };

// The completion code of a step that never ran.
constexpr int kCompletionNotRun = 1002;

namespace vd {

// The names a job dump prints for the step's enumerations, one table each
// (static text; "UNKNOWN" outside the enumeration unless said).
const char* stepModeName(int mode);          // "SERIAL" ... "SKYLOOM"
const char* stepSharingName(int sharing);    // "SHARED" ... "SLICE_NOT_SHARED"
const char* parallelTypeName(int type);      // "UNSPECIFIED", "MASTER", "PARALLEL"
const char* checkpointName(int kind);        // "USER_INITIATED" ... "CHECKPOINT_INTERVAL"
const char* ckptExecDirSrcName(int source);  // "FROM_CONFIG", "FROM_JOB", else "NOT_SET"
const char* stepHoldName(int hold);          // "NO_HOLD" ... "REF_HOLD"
const char* notificationName(int kind);      // "NOTIFY_ALWAYS" ... "NOTIFY_REF"
const char* rsetTypeName(int type);          // "RSET_MCM_AFFINITY" ... "RSET_NONE"
// The MCM affinity option `value` of choice `which` (0 memory, 1 SNI, 2
// allocation): "MEMORY_NONE", "SNI_REQUIRED", "ALLOC_DISTRIBUTE" ...
const char* mcmOptionName(int which, int value);
const char* skJobStateName(int state);       // "IDLE" ... "ERROR"

}  // namespace vd

#endif
