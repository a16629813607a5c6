// The queue daemon's start with many stored jobs: for 10^3, 10^4 and 10^5
// one-step jobs (each with its executable in the spool) it prints the time
// from opening the queue files to the end of recovery (the moment start-up
// sends ResetCM) and the resident memory per queued job, with the CPU time
// the start-up used in all and on the main thread: on a machine that other
// work keeps busy the main thread's time is what a quiet one would take at
// least. A program, not a test: run it by hand, optionally with the largest
// count as argument.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench/bench_support.h"
#include "bench/queue_generator.h"
#include "schedd/lm_daemon.h"
#include "schedd/spool_names.h"
#include "vdapi/log/printer.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/store/job_queue.h"

namespace {

class BenchDaemon : public LmDaemon {
 public:
  BenchDaemon() : LmDaemon(1) {}
  void setSpool(const std::string& dir) { spool_ = dir.c_str(); }
};

double cpuSeconds(int who) {
  struct rusage ru;
  getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One count in a process of its own, so each measure starts from a fresh
// heap; the process ends without emptying the trees.
void measure(int count) {
  char tmpl[] = "/tmp/vd_schedd_bench.XXXXXX";
  if (!mkdtemp(tmpl)) _exit(1);
  std::string spool = tmpl;
  vd_bench::fillJobQueue(spool, count);
  long before = vd_bench::residentKb();
  double cpu = cpuSeconds(RUSAGE_SELF);
  double mainCpu = cpuSeconds(RUSAGE_THREAD);
  auto start = std::chrono::steady_clock::now();
  BenchDaemon* d = new BenchDaemon();
  d->setSpool(spool);
  if (VdError* e = d->createReservationQueue()) _exit((delete e, 1));
  if (VdError* e = d->createJobQueue()) _exit((delete e, 1));
  double opened = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  d->readReservationQueue();
  d->readJobQueue();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long after = vd_bench::residentKb();
  cpu = cpuSeconds(RUSAGE_SELF) - cpu;
  mainCpu = cpuSeconds(RUSAGE_THREAD) - mainCpu;
  printf("%7d jobs: %.2f s to ResetCM (%.2f s opening the queue files; CPU %.2f s, %.2f s of it on the main "
         "thread), %.0f bytes resident per queued job\n",
         count, secs, opened, cpu, mainCpu, 1024.0 * (after - before) / count);
  fflush(stdout);
  d->queueDoor().closeJobQueue("bench");
  std::filesystem::remove_all(spool);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int largest = argc > 1 ? atoi(argv[1]) : 100000;
  return vd_bench::eachSizeInItsOwnProcess(1000, largest, 10, measure);
}
