// What the machine daemon's benchmarks share: a cluster of two machines
// (node1 plays the queue daemon, node2 runs the real machine daemon with
// the real starter), the JobStart that hands node2 a step, and the loop
// that keeps every slot busy.
#ifndef BENCH_STARTD_BENCH_SUPPORT_H
#define BENCH_STARTD_BENCH_SUPPORT_H

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_cluster.h"

class Job;
class JobStep;

namespace vd_bench {

// The cluster, the test users made, peer authentication installed and the
// bench acting as node1; null after printing why not, prefixed by `who`.
std::unique_ptr<vd_test::TestCluster> startdCluster(const char* who);

// A job of owner vdtest1 with step "node1.<number>.0" dispatched to node2;
// `*step` is that step, for the caller to add what it needs before
// sendJobStart.
Job* dispatchedJob(int number, JobStep** step);
// Sends JobStart for `job` to node2's machine daemon and frees the job;
// its answer (1 taken, 0 refused), -99 when none came.
int sendJobStart(Job* job);

// The scripted queue daemon's answers: each JobStatus taken, each
// AcctUpdate taken and counted in `ended` (a step's last report).
void answerStepReports(vd_test::ScriptedPeer& schedd, std::atomic<int>& ended);

// Starts steps 1..steps with `start(number)` (1 when taken) while fewer
// than `slots` run, until `ended` reaches `steps` or 600 s pass; seconds
// taken.
double keepSlotsBusy(int steps, int slots, const std::atomic<int>& ended, const std::function<int(int)>& start);

}  // namespace vd_bench

#endif
