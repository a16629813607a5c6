// The queue daemon's cost of one step's dispatch-to-completion cycle
// (JobStart from the central manager, then the machine's statuses 2, 4
// and 11, each with its stores) while 10^3 and then 10^5 idle one-step
// jobs sit in the trees and in the job queue file. The orders and reports
// the cycle makes are caught at the daemon's hand-over points, so the
// figure is the daemon's own work. Measured, never asserted: the time per
// cycle should not grow with the number of queued jobs. Run by hand,
// optionally with the largest count as argument.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/queue_generator.h"
#include "schedd/lm_daemon.h"
#include "schedd/schedd_step.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/printer.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/store/job_queue.h"
#include "vdapi/sync/lock_trace.h"

namespace {

class BenchDaemon : public LmDaemon {
 public:
  BenchDaemon() : LmDaemon(1) {}
  void setSpool(const std::string& dir) { spool_ = dir.c_str(); }
  int queueStepOrder(OutboundTransAction*, VdMachine*) override { return 1; }
  int sendToNegotiator(OutboundTransAction*) override { return 1; }
  void notifyUser(ScheddStep*, int, int) override {}
  int startStepsTerminatedThread(ScheddJob*) override { return 0; }
};

LmJob* oneStepJob(int n) {
  LmJob* j = new LmJob();
  j->setNumber(n);
  j->setScheddHost("bench");
  j->setQueueKey(n);
  JobStep* s = new JobStep();
  s->setId(string("bench.") + string(n) + ".0");
  s->setState(STATE_IDLE);
  s->stepVars().setFlags(VARS_RESTART);
  j->stepList().addStep(s);
  s->setJob(j);
  return j;
}

// Fills the job queue file in `dir` once; a later run reuses it.
void fill(const std::string& dir, int count) {
  if (std::filesystem::exists(dir + "/job_queue.pag")) return;
  Job::_allocFcn = LmJob::createLmJob;
  JobQueue q((dir + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600);
  vd_bench::storeJobs(q, count, oneStepJob);
}

// The central manager's JobStart of step `n` on m1 at `when`.
std::vector<char> jobStartRecord(int n, int when) {
  JobStep copy;
  copy.setId(string("bench.") + string(n) + ".0");
  copy.stepVars().setFlags(VARS_RESTART);
  copy.setDispatchTime(when);
  copy.machineList().addMachine(dynamic_cast<VdMachine*>(Machine::get_machine("m1")), new Status());
  datum unused{nullptr, 0};
  VdBufferStream s(&unused);
  s.setRouteWord(0x32000003);
  string id = copy.id();
  s.route(id);
  Element* e = &copy;
  s.route(e);
  return s.bytes();
}

void report(LmDaemon* d, ScheddStep* s, int code) {
  vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, "bench", "ScheddStep lock");
  Status* st = s->step()->machineList().statusOf("m1");
  if (!st) return;
  st->state(code);
  d->jobStatusCommand(dynamic_cast<VdMachine*>(Machine::get_machine("m1")), s);
}

void measure(int count) {
  // The filled file stays in `dir`/pristine for later runs; each run works
  // on a copy of it.
  std::string dir = "/tmp/vd_step_bench." + std::to_string(count);
  std::string pristine = dir + "/pristine";
  std::string spool = dir + "/spool";
  std::filesystem::remove_all(spool);
  std::filesystem::create_directories(spool);
  std::filesystem::create_directories(pristine);
  std::ofstream(dir + "/hosts") << "127.31.9.1 bench\n127.31.9.2 m1\n";
  std::ofstream(dir + "/Vandl_config") << "HOSTS_FILE = " << dir << "/hosts\nHOSTNAME = bench\nSPOOL = " << spool
                                       << "\n";
  if (config((dir + "/Vandl_config").c_str(), 0) != 0) _exit(1);
  fill(pristine, count);
  for (const char* f : {"/job_queue.dir", "/job_queue.pag"}) {
    std::filesystem::copy_file(pristine + f, spool + f, std::filesystem::copy_options::overwrite_existing);
  }
  BenchDaemon* d = new BenchDaemon();
  d->setSpool(spool);
  if (VdError* e = d->createJobQueue()) _exit((delete e, 1));
  d->readJobQueue();
  const int kCycles = count < 500 ? count : 500;
  double total = 0;
  for (int n = 1; n <= kCycles; n++) {
    std::vector<char> rec = jobStartRecord(n, 1700000000 + n);
    auto start = std::chrono::steady_clock::now();
    VdBufferStream in(rec.data(), static_cast<unsigned>(rec.size()));
    d->jobStartCommand(in);
    ScheddStep* s = d->findStep(string("bench.") + string(n) + ".0", "bench");
    if (!s) _exit(1);
    report(d, s, Status::READY);
    report(d, s, Status::RUNNING);
    report(d, s, Status::COMPLETE);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (s->step()->state() != STATE_COMPLETED) {
      fprintf(stderr, "step %d ended in state %d\n", n, s->step()->state());
      _exit(1);
    }
    s->rel_stepRef("bench");
  }
  printf("%7d queued jobs: %.1f us per dispatch-to-completion cycle (%d cycles)\n", count, 1e6 * total / kCycles,
         kCycles);
  fflush(stdout);
  d->queueDoor().closeJobQueue("bench");
  std::filesystem::remove_all(spool);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int largest = argc > 1 ? atoi(argv[1]) : 100000;
  return vd_bench::eachSizeInItsOwnProcess(1000, largest, 100, measure);
}
