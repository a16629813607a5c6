#include "vdapi/model/step_limits.h"

#include <sys/resource.h>

#include <climits>

namespace {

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
