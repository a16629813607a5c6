// What a step's processes use here: from its control group (cpu.stat
// usage_usec, memory.current, memory.peak) when it has one, else the CPU
// times of the starter's session from /proc. Local file reads only; any
// thread.
#ifndef STARTD_STEP_USAGE_H
#define STARTD_STEP_USAGE_H

#include <sys/types.h>

#include <string>

namespace startd {

struct CgroupUsage {
  bool ok = false;            // cpu.stat could be read
  long long cpuUsec = 0;      // usage_usec
  long long memoryBytes = 0;  // memory.current (0 without the controller)
  long long peakBytes = 0;    // memory.peak (0 without it)
};

// The figures of the group folder `group`.
CgroupUsage readCgroupUsage(const std::string& group);

// The CPU seconds (user and system, ended children included) of the
// processes whose session is `sid`.
double sessionCpuSeconds(pid_t sid);

// The job CPU seconds of a step: its group's usage when it has one, else
// its starter's session.
double stepCpuSeconds(const std::string& group, pid_t starterPid);

// User and system CPU, in microseconds.
struct CpuTimes {
  long long userUsec = 0;
  long long systemUsec = 0;
};

// A step's CPU at this moment, split as its accounting records it: the
// starter's own (its /proc entry) and the step's, which is its control
// group's (cpu.stat user_usec and system_usec) when `group` is given and
// readable, else that of the processes of the starter's session (ended
// children included), the starter's own taken off in both cases.
void captureCpu(const std::string& group, pid_t starterPid, CpuTimes* step, CpuTimes* starter);

}  // namespace startd

#endif
