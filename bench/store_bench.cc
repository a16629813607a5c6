// Durable job stores per second through the queue's group commit: each
// store returns only once its transaction is synced. Run it on the disk of
// interest: VD_BENCH_DIR names the directory for the queue (default /tmp).
//   store_bench --benchmark_filter=Store
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// A queue already holding `queued` jobs of two steps, one per size.
std::mutex g_filled_mu;
std::map<int, std::unique_ptr<JobQueue>> g_filled;

JobQueue& filledQueue(int queued) {
  std::lock_guard<std::mutex> g(g_filled_mu);
  std::unique_ptr<JobQueue>& q = g_filled[queued];
  if (q) return *q;
  queue();  // makes the directory
  q.reset(JobQueue::open((g_dir + "/filled_" + std::to_string(queued)).c_str(), O_RDWR | O_CREAT, 0600));
  if (!q) abort();
  std::atomic<int> next{0};
  std::vector<std::thread> fillers;
  for (int t = 0; t < 32; t++) {
    fillers.emplace_back([&] {
      for (int n; (n = next++) < queued;) {
        std::unique_ptr<LmJob> j(makeJob(1000000 + n));
        if (q->store(*j, 1) != 0) abort();
      }
    });
  }
  for (std::thread& t : fillers) t.join();
  return *q;
}

// What the queue daemon writes for one job from its arrival to its end,
// with `range(0)` jobs waiting beside it: the job stored and updated,
// its first step written at dispatch, start and end, the job removed.
void BM_JobLifeWithQueued(benchmark::State& state) {
  JobQueue& q = filledQueue(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::unique_ptr<LmJob> j(makeJob(++g_number));
    bool ok = q.store(*j, 1) == 0 && q.update(*j) == 0;
    UiLink<JobStep>* c = nullptr;
    JobStep* first = j->stepList().first(c);
    for (int i = 0; ok && i < 3; i++) ok = q.update(*first) == 0;
    if (!ok || q.terminate(*j) != 0) state.SkipWithError("store failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// 32 and 64 callers: as many as the arrival benchmark's submitters.
BENCHMARK(BM_Store)->Threads(1)->Threads(8)->Threads(32)->Threads(64)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Submit)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_JobLifeWithQueued)->Arg(2000)->Arg(100000)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_queue.reset();
  g_filled.clear();
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir);
  return 0;
}
