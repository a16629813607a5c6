/*
 * Worker threads make jobs, store them in one shared JobQueue and delete them, one at a time each.
 * fillJobQueue opens the queue and hands storeJobs a maker and a callback that writes each stored
 * job's executable. Both run on the workers at once, so they must tolerate concurrent calls.
 */
#include "bench/queue_generator.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "schedd/spool_names.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/step.h"
#include "vdapi/store/job_queue.h"

namespace vd_bench {

namespace {

LmJob* oneStepJob(int n) {
  LmJob* j = new LmJob();
  JobStep* s = fillStoredJob(*j, "bench.example.org", n, "/home/vdtest1/a.out");
  s->setState(STATE_IDLE);
  s->stepVars().jobClass() = "short";
  return j;
}

}  // namespace

void storeJobs(JobQueue& q, int count, const std::function<LmJob*(int)>& make,
               const std::function<void(int)>& stored) {
  const int kThreads = 16;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Stepping by kThreads gives each number to one thread without a lock: for count 20, thread
      // 0 stores 1 and 17, thread 3 stores 4 and 20.
      for (int n = 1 + t; n <= count; n += kThreads) {
        LmJob* j = make(n);
        if (q.store(*j, 1) != 0) {
          fprintf(stderr, "store failed\n");
          exit(1);
        }
        delete j;
        if (stored) stored(n);
      }
    });
  }
  for (std::thread& th : threads) th.join();
}

void fillJobQueue(const std::string& spool, int count) {
  Job::_allocFcn = LmJob::createLmJob;
  JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600);
  storeJobs(q, count, [](int n) { return oneStepJob(n); },
            [&spool](int n) { std::ofstream(spool::executableName(spool.c_str(), n, 0).c_str()) << "x"; });
}

}  // namespace vd_bench
