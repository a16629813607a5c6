// vdq through the real central manager: the real Vandl_negotiator of
// node1 learns N one-step jobs (owners vdtest1 and vdtest2, three classes,
// Idle and Held steps) from a scripted queue daemon in this process, which
// answers the central manager's SendAllJobs with them; then the real vdq
// lists them through it. For N = 10^3, 10^4, 10^5 it prints the median and
// worst of the standard listings to /dev/null, vdq's processor time and
// the central manager's processor time per listing. A fresh central
// manager for each N. Measured, never asserted.
//
//   cm_vdq_bench [largest [runs]]   (default 100000 and 10; run as root;
//   VD_BENCH_NEGOTIATOR names another central manager program, for a
//   comparison before and after a change)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/scripted_queue_daemon.h"
#include "bench/vdq_launcher.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"
#include "vdapi/net/command_codes.h"

int main(int argc, char** argv) {
  int largest = argc > 1 ? atoi(argv[1]) : 100000;
  int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 10;
  if (std::string why = vd_test::ensureTestUsers(); !why.empty()) {
    fprintf(stderr, "cm_vdq_bench: needs root and the test users: %s\n", why.c_str());
    return 1;
  }
  vd_test::TestCluster cluster(vd_bench::centralManagerBenchCluster());
  if (!cluster.ok() || !cluster.useAs(1).empty()) {
    fprintf(stderr, "cm_vdq_bench: %s\n", cluster.why().c_str());
    return 1;
  }
  vd_bench::VdqLauncher launcher;
  vd::installPeerAuthentication();
  // node1's queue daemon: its jobs for SendAllJobs, and the
  // acknowledgements of what the central manager sends after them.
  vd_bench::ScriptedQueueDaemon schedd(cluster.address(1));
  if (!schedd.start().empty()) return 1;
  for (int jobs = 1000; jobs <= largest; jobs *= 10) {
    vd_test::ClusterProgram* cm = vd_bench::startCentralManager(cluster, schedd, launcher, jobs, vd_bench::queuedJob, "cm_vdq_bench");
    if (cm == nullptr) return 1;
    vd_bench::reportVdq(launcher, "standard, to /dev/null", jobs, {}, "/dev/null", runs, cm->pid());
    cm->stop(30);
  }
  schedd.stop();
  return 0;
}
