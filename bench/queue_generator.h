// The benchmarks' stored job queue: `count` one-step Idle jobs numbered
// 1..count, each with its executable in the spool, written as the queue
// daemon stores them (LmJob records, from 16 threads at once).
#ifndef BENCH_QUEUE_GENERATOR_H
#define BENCH_QUEUE_GENERATOR_H

#include <string>

namespace vd_bench {

// Fills "<spool>/job_queue"; exits the process when a store fails.
void fillJobQueue(const std::string& spool, int count);

}  // namespace vd_bench

#endif
