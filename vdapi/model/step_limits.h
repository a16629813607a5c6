// The limits of a step: six process limits (soft and hard, -1 unlimited)
// and, as VdLimit records, the job CPU limit, the wall clock limit (current
// and original pair) and the checkpoint time limit.
#ifndef VDAPI_MODEL_STEP_LIMITS_H
#define VDAPI_MODEL_STEP_LIMITS_H

#include "vdapi/base/vd_string.h"

// The order of the six process limits in StepVars: cpu is the 2nd and file
// the 4th; the others are ours. Each index's resource (setrlimit) is given
// by processLimitResource.
enum ProcessLimitIndex : int {
  LIMIT_CORE = 0,
  LIMIT_CPU = 1,
  LIMIT_DATA = 2,
  LIMIT_FILE = 3,
  LIMIT_RSS = 4,
  LIMIT_STACK = 5,
  LIMIT_COUNT = 6,
};

// VdLimit kinds of the step's own limits; the JobLimit request types 0/1,
// 2/3 and 4/5 are hard/soft of these three.
enum StepLimitKind : int { LIMIT_KIND_JOB_CPU = 11, LIMIT_KIND_WALL_CLOCK = 12, LIMIT_KIND_CKPT_TIME = 13 };

constexpr long long kUnlimited = -1;

class ProcessLimit {
 public:
  long long soft() const { return soft_; }
  long long hard() const { return hard_; }
  void setValues(long long soft, long long hard) {
    soft_ = soft;
    hard_ = hard;
  }
  // The values in place, for the field tables that route them.
  long long& softRef() { return soft_; }
  long long& hardRef() { return hard_; }
  const string& name() const { return name_; }
  void setName(const string& name) { name_ = name; }
  // Applies the limit to the calling process (vd_linux_setrlimit64 on
  // the resource of the index this limit's name belongs to; -1 is
  // unlimited, a soft value above the hard one is lowered to it). An
  // unlimited hard value the process may not raise to keeps the hard value
  // in place, and the soft value is lowered to that. 0; else
  // -1 with a text naming the step, the program and the reason appended
  // to `error`.
  int set(const string& stepId, const char* program, string& error) const;

 private:
  long long soft_ = kUnlimited;
  long long hard_ = kUnlimited;
  string name_;
};

namespace vd {

// The name of a process limit index ("core", "cpu", ...); "unknown" out of
// range. Static text.
const char* processLimitName(int index);

// The RLIMIT_* resource of a process limit index, -1 out of range.
int processLimitResource(int index);

// A limit narrowed to 32 bits for records that carry an int: values above
// INT_MAX become INT_MAX, below INT_MIN INT_MIN, and unlimited (-1) stays -1.
int narrowLimit(long long value);

// A wall-clock limit extended by `seconds`: an unlimited one (negative,
// or at the 32-bit top and above) stays; a set one grows in 64 bits,
// saturated to the 32-bit range, so a huge sum reads as unlimited.
long long extendedLimit(long long value, long long seconds);

// `minutes` in seconds, saturated to the 64-bit range.
long long minutesToSeconds(long long minutes);

}  // namespace vd

#endif
