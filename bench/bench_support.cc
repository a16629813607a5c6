/*
 * Reads memory and processor time out of /proc, runs a measure once per queue size in forked
 * children, and builds one-step jobs for the benchmarks to queue. The readers share no state and
 * take a fresh reading on each call. The job builders differ in ownership: one allocates the job,
 * the other fills one the caller holds.
 */
#include "bench/bench_support.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "vdapi/log/printer.h"
#include "vdapi/model/job.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/node.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_list.h"
#include "vdapi/model/task.h"

namespace vd_bench {

long residentKb() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  // statm counts pages, so 250 resident pages of 4096 bytes give 250 * 4 = 1000 KiB.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

namespace {

// The KiB figure of the line starting with `field` in /proc/<pid>/<file>.
long procFigureKb(pid_t pid, const char* file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    // Matches only at the start of the line; atol skips the padding and stops before the unit.
    if (line.rfind(field, 0) == 0) return atol(line.c_str() + field.size());
  }
  return -1;
}

}  // namespace

long pssKb(pid_t pid) { return procFigureKb(pid, "smaps_rollup", "Pss:"); }

long residentKbOf(pid_t pid) { return procFigureKb(pid, "status", "VmRSS:"); }

ProcessCpu processCpu(pid_t pid) {
  ProcessCpu cpu;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  // Reads the whole file, since a command name may itself contain spaces, newlines or parentheses.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis: state is field 3,
  // utime, stime, cutime and cstime are fields 14 to 17.
  size_t at = text.rfind(')');
  // An unreadable process yields zeros here, not -1 as in the memory readers.
  if (at == std::string::npos) return cpu;
  std::istringstream fields(text.substr(at + 2));
  std::string skip;
  // Drops fields 3 to 13, leaving utime as the next one read.
  for (int field = 3; field < 14; ++field) fields >> skip;
  double utime = 0, stime = 0, cutime = 0, cstime = 0;
  fields >> utime >> stime >> cutime >> cstime;
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  cpu.self = (utime + stime) / tick;
  cpu.children = (cutime + cstime) / tick;
  return cpu;
}

int eachSizeInItsOwnProcess(int first, int largest, int factor, void (*measure)(int count)) {
  if (Printer* p = Printer::defPrinter()) p->disablePrint();
  // Needs a positive first and a factor above 1 to end; 1000, 100000 and 100 give two runs.
  for (int count = first; count <= largest; count *= factor) {
    pid_t pid = fork();
    if (pid == 0) {
      measure(count);
      // _exit does not flush stdio, so measure must flush what it prints.
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal also counts as failed, and the larger sizes are then not run.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}

Job* oneStepJob(int number, const char* jobClass, const char* requirements, JobStep** step, const char* host) {
  Job* job = new Job();
  job->setNumber(number);
  job->setScheddHost(host);
  job->setName(string((std::string(host) + "." + std::to_string(number)).c_str()));
  JobStep* s = new JobStep();
  s->setNumber(0);
  s->setId((std::string(host) + "." + std::to_string(number) + ".0").c_str());
  s->stepVars().jobClass() = jobClass;
  Node* n = new Node();
  n->requirements() = requirements;
  Task* master = new Task();
  master->parallelType(Task::MASTER);
  master->numTasks(1);
  n->addTask(master);
  s->nodes().append(n);
  job->stepList().addStep(s);
  if (step) *step = s;
  return job;
}

JobStep* fillStoredJob(LmJob& job, const char* host, int number, const char* executable) {
  job.setNumber(number);
  job.setQueueKey(number);
  job.setScheddHost(host);
  job.executables().insert(string(executable));
  JobStep* s = new JobStep();
  s->setId(string(host) + "." + string(number) + ".0");
  job.stepList().addStep(s);
  // Points the step back at the caller's job, so that job must outlive any use of the link.
  s->setJob(&job);
  return s;
}

}  // namespace vd_bench
