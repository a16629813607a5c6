// What several benchmarks share: memory readings, running one measure per
// queue size, each in a fresh process, and the jobs they queue.
#ifndef BENCH_BENCH_SUPPORT_H
#define BENCH_BENCH_SUPPORT_H

#include <sys/types.h>

class Job;
class JobStep;
class LmJob;

namespace vd_bench {

// This process's resident memory in KiB.
long residentKb();
// The proportional set size of process `pid` in KiB (-1 when unreadable).
long pssKb(pid_t pid);
// Its resident size in KiB (-1 when unreadable).
long residentKbOf(pid_t pid);

// A process's processor time from /proc/<pid>/stat, in seconds: its own
// (user and system) and that of the children it has reaped.
struct ProcessCpu {
  double self = 0;
  double children = 0;
};
ProcessCpu processCpu(pid_t pid);

// Runs `measure(count)` for count = first, first * factor, ... up to
// `largest`, each in a child process of its own so that every measure
// starts from a fresh heap (the child ends with _exit, its trees left
// full). The log printer is silenced first. 0, or 1 when a child failed.
int eachSizeInItsOwnProcess(int first, int largest, int factor, void (*measure)(int count));

// A queued job "<host>.<number>" of queue daemon `host` with one step
// "<host>.<number>.0" of class `jobClass`: one node of `requirements` with
// one master task. `*step` (when given) is its step.
Job* oneStepJob(int number, const char* jobClass, const char* requirements, JobStep** step = nullptr,
                const char* host = "node1");

// Fills `job` as a queue daemon stores an arrival: number and queue key
// `number`, queue daemon `host`, the one executable `executable`, and one
// step "<host>.<number>.0". The step is returned for what a caller adds.
JobStep* fillStoredJob(LmJob& job, const char* host, int number, const char* executable);

}  // namespace vd_bench

#endif
