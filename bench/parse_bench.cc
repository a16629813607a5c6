// Job command files read per second: a file of N steps, each with the
// lines the Job Builder writes for a parallel step (limits, network,
// resources, requirements), through the same entry submission uses.
//   parse_bench --benchmark_filter=Parse
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "vdapi/log/vd_error.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/parse/job_file.h"

namespace {

std::string writeFile(int steps) {
  const char* root = getenv("VD_BENCH_DIR");
  // The process id and step count keep concurrent runs and the three sizes apart, for example
  // /tmp/parse_bench.4242.16.cmd.
  std::string path = std::string(root ? root : "/tmp") + "/parse_bench." + std::to_string(getpid()) + "." +
                     std::to_string(steps) + ".cmd";
  std::ofstream out(path);
  out << "#!/bin/ksh\n# @ job_name = bench\n";
  for (int i = 0; i < steps; ++i) {
    // Only the index differs between steps, so the input grows with the step count alone.
    out << "# @ step_name = s" << i << "\n"
        << "# @ executable = /bin/true\n# @ arguments = -x " << i << "\n"
        << "# @ output = out." << i << "\n# @ error = err." << i << "\n"
        << "# @ job_type = parallel\n# @ node = 2,4\n# @ tasks_per_node = 2\n"
        << "# @ network.MPI = css0,shared,US,average\n"
        << "# @ resources = ConsumableCpus(1) ConsumableMemory(512 mb)\n"
        << "# @ requirements = (Arch == \"x86_64\") && (OpSys == \"Linux\") && (Memory >= 1024)\n"
        << "# @ wall_clock_limit = 1:00:00,50:00\n# @ cpu_limit = 30:00\n# @ data_limit = 2gb,1gb\n"
        << "# @ notification = error\n# @ queue\n";
  }
  out << "echo done\n";
  // The stream's destructor flushes and closes the file on return, so the parser finds it
  // complete.
  return path;
}

void BM_ParseJobFile(benchmark::State& state) {
  // Written before the timed loop, so only parsing and freeing are measured.
  std::string path = writeFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Job* job = nullptr;
    VdError* err = nullptr;
    if (vd::parseJobFile(path.c_str(), &job, &err) != 0) {
      // err may still be null, which the fallback text and delete both accept; SkipWithError does
      // not leave the loop, so the break must.
      state.SkipWithError(err ? err->text() : "the file did not parse");
      delete err;
      break;
    }
    vd::freeElement(job);
  }
  // Counts steps, not files: 10 iterations at 16 steps give 160 items, so rates compare across
  // sizes.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  ::unlink(path.c_str());
}

BENCHMARK(BM_ParseJobFile)->Arg(1)->Arg(16)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
