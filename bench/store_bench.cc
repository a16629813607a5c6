// Durable job stores per second through the queue's group commit: each
// store returns only once its transaction is synced. Run it on the disk of
// interest: VD_BENCH_DIR names the directory for the queue (default /tmp).
//   store_bench --benchmark_filter=Store
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "vdapi/model/job_lm.h"
#include "vdapi/model/step.h"
#include "vdapi/store/job_queue.h"

namespace {

std::unique_ptr<JobQueue> g_queue;
std::string g_dir;
std::atomic<int> g_number{0};

JobQueue& queue() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* root = getenv("VD_BENCH_DIR");
    std::string tmpl = std::string(root ? root : "/tmp") + "/store_bench.XXXXXX";
    char* made = mkdtemp(tmpl.data());
    if (made == nullptr) abort();
    g_dir = made;
    g_queue.reset(JobQueue::open((g_dir + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600));
    if (!g_queue) abort();
  });
  return *g_queue;
}

LmJob* makeJob(int number) {
  LmJob* j = new LmJob();
  j->setNumber(number);
  j->setScheddHost("sched.example.org");
  j->setName("bench");
  j->commandFile() = "# @ executable = /bin/true\n# @ queue\n";
  for (int i = 0; i < 2; i++) {
    JobStep* s = new JobStep();
    s->setId(string("sched.example.org.") + string(number) + "." + string(i));
    s->setNumber(i);
    s->stepVars().jobClass() = "short";
    s->stepVars().environment().insert(string("HOME=/home/user"));
    j->stepList().addStep(s);
    s->setJob(j);
  }
  return j;
}

// store(job, 1): a new job with two steps.
void BM_Store(benchmark::State& state) {
  JobQueue& q = queue();
  for (auto _ : state) {
    std::unique_ptr<LmJob> j(makeJob(++g_number));
    if (q.store(*j, 1) != 0) state.SkipWithError("store failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// A submission as the queue daemon makes it: store, then update.
void BM_Submit(benchmark::State& state) {
  JobQueue& q = queue();
  for (auto _ : state) {
    std::unique_ptr<LmJob> j(makeJob(++g_number));
    if (q.store(*j, 1) != 0 || q.update(*j) != 0) state.SkipWithError("store failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// 32 and 64 callers: as many as the arrival benchmark's submitters.
BENCHMARK(BM_Store)->Threads(1)->Threads(8)->Threads(32)->Threads(64)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Submit)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_queue.reset();
  if (!g_dir.empty()) {
    unlink((g_dir + "/job_queue.dir").c_str());
    unlink((g_dir + "/job_queue.pag").c_str());
    rmdir(g_dir.c_str());
  }
  return 0;
}
