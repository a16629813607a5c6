/*
 * Ties the six process limits to their setrlimit resources, applies them to the calling process
 * and does the saturating arithmetic for limits in seconds. One table serves both the lookups by
 * index and the search by name in ProcessLimit::set. Sums and products that overflow end at the
 * edge of their range instead of wrapping.
 */
#include "vdapi/model/step_limits.h"

#include <sys/resource.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "vdapi/proc/limits.h"

namespace {

// The rows must stay in the order of ProcessLimitIndex, because the lookups use the index
// directly.
const struct {
  const char* name;
  int resource;
} kProcessLimits[LIMIT_COUNT] = {
    {"core", RLIMIT_CORE}, {"cpu", RLIMIT_CPU}, {"data", RLIMIT_DATA},
    {"file", RLIMIT_FSIZE}, {"rss", RLIMIT_RSS}, {"stack", RLIMIT_STACK},
};

}  // namespace

const char* vd::processLimitName(int index) {
  return index >= 0 && index < LIMIT_COUNT ? kProcessLimits[index].name : "unknown";
}

int vd::processLimitResource(int index) {
  return index >= 0 && index < LIMIT_COUNT ? kProcessLimits[index].resource : -1;
}

int vd::narrowLimit(long long value) {
  if (value == kUnlimited) return -1;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

long long vd::extendedLimit(long long value, long long seconds) {
  // A limit of 3600 extended by 600 gives 4200, while -1 and INT_MAX come back unchanged.
  if (value < 0 || value >= INT_MAX) return value;
  long long sum;
  if (__builtin_add_overflow(value, seconds, &sum)) sum = seconds > 0 ? LLONG_MAX : LLONG_MIN;
  return narrowLimit(sum);
}

long long vd::minutesToSeconds(long long minutes) {
  long long seconds;
  if (__builtin_mul_overflow(minutes, 60LL, &seconds)) seconds = minutes > 0 ? LLONG_MAX : LLONG_MIN;
  return seconds;
}

int ProcessLimit::set(const string& stepId, const char* program, string& error) const {
  int index = -1;
  for (int i = 0; i < LIMIT_COUNT; ++i) {
    if (strcmp(name_.c_str(), kProcessLimits[i].name) == 0) index = i;
  }
  if (index < 0) {
    error += string::format("%s: %s: unknown limit %s.\n", program ? program : "", stepId.c_str(), name_.c_str());
    return -1;
  }
  struct rlimit64 l;
  l.rlim_max = hard_ < 0 ? RLIM64_INFINITY : static_cast<rlim64_t>(hard_);
  l.rlim_cur = soft_ < 0 ? RLIM64_INFINITY : static_cast<rlim64_t>(soft_);
  // setrlimit refuses a soft value above the hard one, so an unlimited soft value with a hard
  // value of 1000 is applied as 1000 for both.
  if (l.rlim_cur > l.rlim_max) l.rlim_cur = l.rlim_max;
  int rc = vd_linux_setrlimit64(kProcessLimits[index].resource, &l);
  struct rlimit64 now;
  if (rc != 0 && errno == EPERM && hard_ < 0 && vd_linux_getrlimit64(kProcessLimits[index].resource, &now) == 0) {
    // A step that sets no hard value asks for no limit of its own, not for
    // more than this process may have: where the hard value cannot be
    // raised (no CAP_SYS_RESOURCE), the one in place stays.
    l.rlim_max = now.rlim_max;
    if (l.rlim_cur > l.rlim_max) l.rlim_cur = l.rlim_max;
    rc = vd_linux_setrlimit64(kProcessLimits[index].resource, &l);
  }
  if (rc != 0) {
    // errno is saved before the text is built, since the calls made for that may change it.
    int err = errno;
    error += string::format("%s: %s: setrlimit64(%s) failed, errno=%d [%s].\n", program ? program : "",
                            stepId.c_str(), name_.c_str(), err, strerror(err));
    return -1;
  }
  return 0;
}
