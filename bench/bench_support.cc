#include "bench/bench_support.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "vdapi/log/printer.h"

namespace vd_bench {

long residentKb() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long pssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Pss:", 0) == 0) return atol(line.c_str() + 4);
  }
  return -1;
}

int eachSizeInItsOwnProcess(int first, int largest, int factor, void (*measure)(int count)) {
  if (Printer* p = Printer::defPrinter()) p->disablePrint();
  for (int count = first; count <= largest; count *= factor) {
    pid_t pid = fork();
    if (pid == 0) {
      measure(count);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}

}  // namespace vd_bench
