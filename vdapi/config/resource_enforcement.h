// ENFORCE_RESOURCE_USAGE, read one way by every program: the machine
// daemon (memory limits of a step's cgroup), the starter and the queue
// listing all answer the same question through this one accessor.
#ifndef VDAPI_CONFIG_RESOURCE_ENFORCEMENT_H
#define VDAPI_CONFIG_RESOURCE_ENFORCEMENT_H

namespace vd {

// True when ENFORCE_RESOURCE_USAGE is a true boolean (true, yes, 1 in any
// case); false when unset or anything else. Any thread.
bool enforceResourceUsage();

}  // namespace vd

#endif
