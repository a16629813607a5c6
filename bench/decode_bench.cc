// What the decoding budget costs: a query answer of N whole jobs decoded
// from memory, every object charged to the record's budget as in a
// daemon, beside the cost of one charge alone. The budget is invisible
// when a charge costs nanoseconds against the microseconds of the object
// it is made for.
//   decode_bench --benchmark_filter=Decode
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "vdapi/log/vd_error.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine_types.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/task_types.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/parse/job_file.h"

namespace {

Job* trivialJob() {
  const char* root = getenv("VD_BENCH_DIR");
  std::string path = std::string(root ? root : "/tmp") + "/decode_bench." + std::to_string(getpid()) + ".cmd";
  std::ofstream(path) << "# @ executable = /bin/true\n# @ class = short\n# @ output = out\n# @ queue\n";
  Job* job = nullptr;
  VdError* err = nullptr;
  vd::parseJobFile(path.c_str(), &job, &err);
  delete err;
  unlink(path.c_str());
  return job;
}

// The bytes of `jobs` copies of one job under the query answer's word.
const std::vector<char>& answerOf(int jobs) {
  static std::vector<char> bytes;
  static int made = 0;
  if (made == jobs) return bytes;
  vd::installJobTypes();
  vd::installMachineTypes();
  vd::installTaskTypes();
  Job* job = trivialJob();
  datum unused{nullptr, 0};
  VdBufferStream enc(&unused);
  enc.setRouteWord(vd::kRouteQueryAnswer);
  Element* e = job;
  for (int i = 0; i < jobs; ++i) enc.route(e);
  bytes = enc.bytes();
  made = jobs;
  delete job;
  return bytes;
}

void BM_DecodeQueryAnswer(benchmark::State& state) {
  const int jobs = static_cast<int>(state.range(0));
  const std::vector<char>& bytes = answerOf(jobs);
  for (auto _ : state) {
    VdBufferStream dec(bytes.data(), static_cast<unsigned int>(bytes.size()));
    dec.setRouteWord(vd::kRouteQueryAnswer);
    int got = 0;
    for (int i = 0; i < jobs; ++i) {
      Element* e = nullptr;
      if (!Element::route_decode(dec, e)) break;
      vd::freeElement(e);
      ++got;
    }
    if (got != jobs) state.SkipWithError("an answer did not decode");
  }
  state.counters["bytes_per_job"] = static_cast<double>(bytes.size()) / jobs;
  state.SetItemsProcessed(state.iterations() * jobs);
}
BENCHMARK(BM_DecodeQueryAnswer)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_DecodeCharge(benchmark::State& state) {
  std::vector<char> bytes(1 << 20, 0);
  VdBufferStream dec(bytes.data(), static_cast<unsigned int>(bytes.size()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(dec.chargeDecode(0, 0));
  }
}
BENCHMARK(BM_DecodeCharge);

}  // namespace

BENCHMARK_MAIN();
