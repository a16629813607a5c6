// Leftovers of a starter: the processes of its session (the starter calls
// setsid(), so its session id is its pid) that started after it. Found in
// /proc and killed with SIGKILL; used where no cgroup holds the step.
#ifndef STARTD_LEFTOVERS_H
#define STARTD_LEFTOVERS_H

#include <sys/types.h>

#include <vector>

namespace startd {

// Field 22 of /proc/<pid>/stat (start time in clock ticks since boot), or
// -1 when the process is gone or the file cannot be read.
long long processStartTime(pid_t pid);

// The processes of session `sid` that started at or after `since`.
std::vector<pid_t> sessionProcesses(pid_t sid, long long since);

// Kills the leftovers of the starter `sid` started at `since` with
// SIGKILL, again until none is left or `rounds` passes are made. Safety:
// after the starter was reaped its pid may lead a new session (another
// starter among them), so nothing is killed while a live process has
// `sid` as its pid; the starter's own unreaped zombie (same start time)
// does not count as live. Returns how many processes were signalled.
int killLeftovers(pid_t sid, long long since, int rounds = 50);

}  // namespace startd

#endif
