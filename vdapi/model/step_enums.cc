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

}  // namespace

const char* vd::stepFlagName(unsigned bit) {
  if (bit == 0 || (bit & (bit - 1)) != 0) return nullptr;
  int index = 0;
  while ((bit >> index) != 1u) index++;
  return kFlagNames[index];
}

string vd::stepFlagNames(unsigned flags, const char* separator) {
  string out;
  for (int i = 0; i < 32; i++) {
    const char* name = (flags & (1u << i)) ? kFlagNames[i] : nullptr;
    if (name == nullptr) continue;
    out += name;
    out += separator;
  }
  return out;
}
