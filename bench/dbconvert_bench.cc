// vddbconvert over a stored queue of 10^3 and 10^5 one-step jobs (the
// queue daemon's start-up benchmark's queue): the wall time of the run,
// its processor time and its peak resident memory, the converter run as
// its own process in the spool, its output thrown away. A program, not a
// test: run it by hand, optionally with the largest count as argument.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench/bench_support.h"
#include "bench/queue_generator.h"

namespace {

void measure(int count) {
  char tmpl[] = "/tmp/vd_dbconvert_bench.XXXXXX";
  if (!mkdtemp(tmpl)) _exit(1);
  std::string spool = tmpl;
  vd_bench::fillJobQueue(spool, count);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(spool.c_str()) != 0) _exit(127);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    // No configuration: no history file to rename.
    unsetenv("VANDL_CONFIG");
    execl(VD_DBCONVERT, "vddbconvert", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "vddbconvert failed (status %d)\n", status);
    _exit(1);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  printf("%7d jobs: %.2f s wall, %.2f s CPU (%.1f us per job), peak resident %ld KiB (%.0f bytes per job)\n", count,
         secs, cpu, 1e6 * cpu / count, ru.ru_maxrss, 1024.0 * ru.ru_maxrss / count);
  fflush(stdout);
  std::filesystem::remove_all(spool);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int largest = argc > 1 ? atoi(argv[1]) : 100000;
  return vd_bench::eachSizeInItsOwnProcess(1000, largest, 100, measure);
}
