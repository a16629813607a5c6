// The benchmarks' stored job queue: `count` one-step Idle jobs numbered
// 1..count, each with its executable in the spool, written as the queue
// daemon stores them (LmJob records, from 16 threads at once).
#ifndef BENCH_QUEUE_GENERATOR_H
#define BENCH_QUEUE_GENERATOR_H

#include <functional>
#include <string>

class LmJob;
class JobQueue;

namespace vd_bench {

// Stores jobs 1..count, each made by `make` (and deleted after), into `q`
// from 16 threads at once, calling `stored(n)` after job n is stored when
// given; exits the process when a store fails.
void storeJobs(JobQueue& q, int count, const std::function<LmJob*(int)>& make,
               const std::function<void(int)>& stored = nullptr);

// Fills "<spool>/job_queue"; exits the process when a store fails.
void fillJobQueue(const std::string& spool, int count);

}  // namespace vd_bench

#endif
