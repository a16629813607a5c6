// The job control commands through the real central manager: the real
// Vandl_negotiator of node1 learns N one-step jobs (owners vdtest1 and
// vdtest2 in turn, three classes, Idle and Held steps) from the scripted
// queue daemon of node1, which takes the orders the requests make. For
// N = 10^3, 10^4, 10^5, a fresh central manager each, it prints:
//   - the wall time of vdhold, vdprio, vdfavorjob, vdmodify (-a of one
//     step, a JobModify to the queue daemon), vdpreempt and vdcancel
//     naming one job (median and worst of the runs); PreemptJobs acts on
//     running steps only and the queue holds none, so vdpreempt's figure
//     is the time of its refusal (nothing selected, status 254);
//   - a vdcancel naming 10^4 jobs (half the queue at 10^3): its answer,
//     and when the queue daemon had the last JobRemove;
//   - a vdhold -u vdtest1 selecting half the queue: its answer, when the
//     queue daemon had the last JobFlags, a vdq listing run meanwhile, and
//     when the JobStart of a step dispatched after the answer (the queue
//     daemon's report and node2's first machine report come then) reached
//     the queue daemon: before or behind those JobFlags.
// Measured, never asserted.
//
//   job_control_bench [largest [runs]]   (default 100000 and 5; as root)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/scripted_queue_daemon.h"
#include "bench/vdq_launcher.h"
#include "commands/tests/command_run.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "tests/support/vdpeer_process.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"
#include "vdapi/net/command_codes.h"

namespace {

using Clock = std::chrono::steady_clock;


double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
double between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Runs build/bin/<program> as root on machine 1; its wall time, or -1
// when it did not end with `status`.
double timed(vd_test::TestCluster& cluster, const std::string& program, const std::vector<std::string>& args,
             int status = 0) {
  vd_test::CommandSpec s;
  s.args = args;
  Clock::time_point start = Clock::now();
  vd_test::CommandResult r = vd_test::runCommand(cluster, 1, std::string(VD_TEST_BIN_DIR) + "/" + program, s, 300);
  double took = since(start);
  if (r.status != status) {
    fprintf(stderr, "job_control_bench: %s ended with %d: %s%s", program.c_str(), r.status, r.out.c_str(),
            r.err.c_str());
    return -1;
  }
  return took;
}

std::string jobId(int number) { return "node1." + std::to_string(number); }

// node1's queue daemon reports itself available (19) and node2's machine
// daemon offers one slot of "small" (170), each from its machine's address:
// the central manager dispatches then. "" or why not.
std::string reportMachines(vd_test::TestCluster& cluster, vd_test::VdPeerProcess& node1, vd_test::VdPeerProcess& node2) {
  const std::string schedd = cluster.dir() + "/node1.schedd";
  std::ofstream(schedd) << "Name = node1\nScheddFigures = 0 0 0 0 0 0 0 0 0 0 0 0 1\n";
  const std::string startd = cluster.dir() + "/node2.startd";
  std::ofstream(startd) << "Name = node2\nStartdState = Idle\nCpus = 4\nArch = x86_64\nmax_starters = 1\n"
                           "run_class = small 1\n";
  std::string why = node1.command("send node1 9614 19 word 0x23000013 machine:" + schedd);
  if (why.empty()) why = node2.command("send node1 9614 170 word 0x430000AA machine:" + startd);
  return why;
}

void measure(vd_test::TestCluster& cluster, vd_bench::ScriptedQueueDaemon& schedd, vd_bench::VdqLauncher& launcher,
             vd_test::VdPeerProcess& node1, vd_test::VdPeerProcess& node2, int jobs, int runs) {
  // One job each: vdtest1's, never the same twice, so every run acts.
  struct One {
    const char* program;
    std::vector<std::string> words;
    bool step = false;  // names the job's step, not the job
    int status = 0;
  };
  const One ones[] = {{"vdhold", {}},
                      {"vdprio", {"-p", "60"}},
                      {"vdfavorjob", {}},
                      {"vdmodify", {"-a", "bench"}, true},
                      {"vdpreempt", {}, false, 254},
                      {"vdcancel", {}}};
  int next = 2;
  for (const One& one : ones) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i, next += 2) {
      std::vector<std::string> args = one.words;
      args.push_back(jobId(next) + (one.step ? ".0" : ""));
      double t = timed(cluster, one.program, args, one.status);
      if (t >= 0) times.push_back(t);
    }
    std::sort(times.begin(), times.end());
    if (times.empty()) continue;
    printf("%7d jobs: %-10s naming one job  median %.3f s, worst %.3f s (%zu runs)\n", jobs, one.program,
           times[times.size() / 2], times.back(), times.size());
  }

  // vdtest2's jobs, from the top: the orders go after those above.
  const int named = std::min(10000, jobs / 2);
  std::vector<std::string> args;
  for (int i = 0; i < named; ++i) args.push_back(jobId(jobs - 2 * i - (jobs % 2 == 0 ? 1 : 0)));
  const size_t removesBefore = schedd.arrivals(vd::kCmdJobRemove).size();
  Clock::time_point start = Clock::now();
  double answer = timed(cluster, "vdcancel", args);
  bool all = schedd.waitOrders(vd::kCmdJobRemove, removesBefore + named, 600);
  std::vector<Clock::time_point> removes = schedd.arrivals(vd::kCmdJobRemove);
  printf("%7d jobs: vdcancel naming %d jobs  answer %.3f s; the queue daemon had %s JobRemove after %.3f s\n", jobs,
         named, answer, all ? "the last" : "not every", removes.empty() ? -1.0 : between(start, removes.back()));

  // Half the queue on hold, a listing meanwhile, and a dispatch after it.
  const size_t flagsBefore = schedd.arrivals(vd::kCmdJobFlags).size();
  const size_t startsBefore = schedd.arrivals(vd::kCmdJobStart).size();
  start = Clock::now();
  answer = timed(cluster, "vdhold", {"-u", "vdtest1"});
  Clock::time_point answered = Clock::now();
  std::string sent = reportMachines(cluster, node1, node2);
  Clock::time_point reported = Clock::now();
  vd_bench::VdqRun listing = launcher.run({}, "/dev/null");
  all = schedd.waitOrders(vd::kCmdJobFlags, flagsBefore + static_cast<size_t>(jobs / 2), 900);
  bool dispatched = schedd.waitOrders(vd::kCmdJobStart, startsBefore + 1, 120);
  std::vector<Clock::time_point> flags = schedd.arrivals(vd::kCmdJobFlags);
  std::vector<Clock::time_point> starts = schedd.arrivals(vd::kCmdJobStart);
  printf("%7d jobs: vdhold -u vdtest1 (%d steps)  answer %.3f s; the queue daemon had %s JobFlags after %.3f s\n",
         jobs, jobs / 2, answer, all ? "the last" : "not every",
         flags.size() > flagsBefore ? between(start, flags.back()) : -1.0);
  printf("%7d jobs:   vdq meanwhile %.3f s (%s)\n", jobs, listing.seconds, listing.ok ? "ok" : "failed");
  if (!sent.empty()) {
    printf("%7d jobs:   no machine report: %s\n", jobs, sent.c_str());
  } else if (!dispatched) {
    printf("%7d jobs:   no JobStart within 120 s of the JobFlags\n", jobs);
  } else {
    Clock::time_point first = starts[startsBefore];
    size_t before = static_cast<size_t>(std::count_if(flags.begin() + static_cast<long>(flagsBefore), flags.end(),
                                                      [&](Clock::time_point t) { return t < first; }));
    printf("%7d jobs:   the JobStart of a step dispatched %.3f s after the answer came %.3f s after it, "
           "behind %zu of %zu JobFlags\n",
           jobs, between(answered, reported), between(reported, first), before, flags.size() - flagsBefore);
  }
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int largest = argc > 1 ? atoi(argv[1]) : 100000;
  int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
  if (std::string why = vd_test::ensureTestUsers(); !why.empty()) {
    fprintf(stderr, "job_control_bench: needs root and the test users: %s\n", why.c_str());
    return 1;
  }
  vd_test::TestCluster cluster(vd_bench::centralManagerBenchCluster("VANDL_ADMIN = root\n"));
  if (!cluster.ok() || !cluster.useAs(1).empty()) {
    fprintf(stderr, "job_control_bench: %s\n", cluster.why().c_str());
    return 1;
  }
  vd_bench::VdqLauncher launcher;
  vd::installPeerAuthentication();
  vd_bench::ScriptedQueueDaemon schedd(cluster.address(1));
  if (!schedd.start().empty()) return 1;
  // What reports node1's queue daemon and node2's machine daemon.
  vd_test::VdPeerProcess node1(cluster, 1), node2(cluster, 2);
  if (!node1.ok() || !node2.ok()) {
    fprintf(stderr, "job_control_bench: vdpeer did not start\n");
    return 1;
  }
  for (int jobs = 1000; jobs <= largest; jobs *= 10) {
    vd_test::ClusterProgram* cm =
        vd_bench::startCentralManager(cluster, schedd, launcher, jobs, vd_bench::queuedJob, "job_control_bench");
    if (cm == nullptr) {
      // Its serving threads may still answer a late request.
      schedd.stop();
      return 1;
    }
    measure(cluster, schedd, launcher, node1, node2, jobs, runs);
    cm->stop(30);
  }
  schedd.stop();
  return 0;
}
