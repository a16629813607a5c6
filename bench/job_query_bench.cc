// The central manager's answer to a job query over N queued one-step
// jobs, encoded under a share of the model lock and written as it is
// encoded to a socket a reader drains: the standard listing's 29 attributes, and every
// attribute (a long listing), with the cost per job.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "bench/bench_support.h"
#include "negotiator/cm_model.h"
#include "negotiator/job_query.h"
#include "tests/support/test_cluster.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"

namespace {

const int kStandardFields[] = {22013, 22001, 22003, 22002, 22010, 22009, 6001,  40006, 40012, 23004,
                               42003, 40051, 40052, 40010, 40002, 40048, 40082, 40084, 40085, 40086,
                               40087, 40088, 40089, 40090, 42061, 42062, 42063, 42064, 42065};

vd_test::TestCluster& cluster() {
  static vd_test::TestCluster* c = [] {
    vd_test::ClusterOptions o = vd_test::ClusterOptions::of(2);
    o.machine_extra[1] = "    schedd_host = true\n";
    auto* made = new vd_test::TestCluster(o);
    made->useAs(1);
    return made;
  }();
  return *c;
}

Job* makeJob(int number) {
  Job* job = vd_bench::oneStepJob(number, "short", "(Arch == \"x86_64\")");
  auto* cred = new Credential();
  cred->setIdentity(string("vdtest1"), 1001, string("vdtest1"), 1001);
  job->setCredential(cred);
  return job;
}

void fill(int jobs) {
  cluster();
  std::unique_lock<std::shared_mutex> g(cm::model().lock);
  cm::model().jobs.clear();
  for (int i = 0; i < jobs; ++i) cm::model().jobs.insert(makeJob(i + 1), cm::now());
}

// One answer to a reader draining the other end of a socket pair.
void answerOnce(const cm::JobSelection& sel, const Vector<int>* wanted, int* bytes) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  long long got = 0;
  std::thread reader([&] {
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = read(fds[1], buf.data(), buf.size())) > 0) got += n;
  });
  {
    FileDesc fd(fds[0]);
    VdStream s(&fd);
    cm::answerJobQuery(s, sel, wanted, 121, nullptr);
  }
  reader.join();
  close(fds[1]);
  *bytes = static_cast<int>(got);
}

void run(benchmark::State& state, bool standard) {
  int jobs = static_cast<int>(state.range(0));
  fill(jobs);
  cm::JobSelection sel;
  sel.flags = 1;
  Vector<int> wanted(0, 32);
  for (int f : kStandardFields) wanted.insert(f);
  int bytes = 0;
  for (auto _ : state) answerOnce(sel, standard ? &wanted : nullptr, &bytes);
  state.counters["jobs"] = jobs;
  state.counters["bytes_per_job"] = static_cast<double>(bytes) / jobs;
  state.counters["per_job_us"] = benchmark::Counter(static_cast<double>(jobs) * state.iterations(),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_JobQueryStandardListing(benchmark::State& state) { run(state, true); }
void BM_JobQueryWholeJobs(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_JobQueryStandardListing)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobQueryWholeJobs)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
