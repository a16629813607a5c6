// The queue daemon's spool flusher alone: 1, 8, 32 and 64 arrival threads,
// each handing it one job's two spool files (a 32 KiB executable and a
// short command file) and waiting until they are durable, in a loop. Prints
// arrivals per second, the flusher's passes and the arrivals each pass
// served. Then the same threads each store a one-step job durably in a
// job queue in the same folder first, as an arrival does before its first
// acknowledgement: the rate of an arrival's two durable points in series,
// without the network, munge or the daemon (the bound the daemon's own
// arrival rate is read beside). Run it on the spool's disk: VD_BENCH_DIR
// names the folder (default /tmp). Measured, never asserted.
//
//   spool_flusher_bench [seconds per size]   (default 5)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "schedd/spool_flusher.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/step.h"
#include "vdapi/store/job_queue.h"

namespace {

void writeFile(const std::string& path, size_t bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  std::string data(bytes, 'x');
  if (write(fd, data.data(), data.size()) < 0) perror("write");
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 5;
  const char* root = getenv("VD_BENCH_DIR");
  std::string tmpl = std::string(root ? root : "/tmp") + "/vd_flusher_bench.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;
  std::unique_ptr<JobQueue> queue;
  for (int round = 0; round < 8; ++round) {
    const int threads = std::vector<int>{1, 8, 32, 64}[round % 4];
    const bool store = round >= 4;
    if (store && !queue) {
      queue.reset(JobQueue::open((dir + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600));
      if (!queue) return 1;
    }
    SpoolFlusher flusher(dir);
    std::atomic<long> arrivals{0};
    std::atomic<bool> failed{false};
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (long n = 0; std::chrono::steady_clock::now() < end; ++n) {
          std::string base = dir + "/job" + std::to_string(t) + "_" + std::to_string(n);
          if (store) {
            LmJob job;
            vd_bench::fillStoredJob(job, "node2", queue->getCluster(), "/bin/true");
            if (queue->store(job, 1) != 0) failed = true;
          }
          std::vector<SpoolFlusher::Move> moves = {{base + ".ickpt.0.tmp", base + ".ickpt.0"},
                                                   {base + ".jcf.tmp", base + ".jcf"}};
          writeFile(moves[0].temp, 32 * 1024);
          writeFile(moves[1].temp, 200);
          if (flusher.flush(moves) != 0) failed = true;
          arrivals++;
        }
      });
    }
    for (std::thread& th : pool) th.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long passes = flusher.passes();
    printf("%2d arrival threads%s: %.0f arrivals/s, %ld passes, %.1f arrivals per pass%s\n", threads,
           store ? ", store then spool" : "", arrivals / s, passes,
           passes ? static_cast<double>(arrivals) / passes : 0.0, failed ? " (a flush or store failed)" : "");
    fflush(stdout);
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().filename().string().rfind("job_queue", 0) != 0) std::filesystem::remove(e.path());
    }
  }
  queue.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
