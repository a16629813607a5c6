// The waiting steps of the vdq -s benchmarks, shared by the one against a
// scripted central manager and the one through the real central manager.
#ifndef BENCH_ANALYSIS_JOBS_H
#define BENCH_ANALYSIS_JOBS_H

class Job;

namespace vd_bench {

// The schedule-by list of the loaded world: the three consumables every
// machine reports there.
extern const char kAnalysisScheduleBy[];

// Waiting job node1.<number> of one Idle step: by its number serial,
// parallel over two to four node types of tasks_per_node 1 to 3, or ten
// tasks in blocks of four. `loaded` adds a limit of 30 minutes, a
// ConsumableCpus(1) on every task and, to the parallel ones, a user-space
// switch requirement. The caller frees it (vd::freeElement).
Job* analysisWaitingJob(int number, bool loaded);

}  // namespace vd_bench

#endif
