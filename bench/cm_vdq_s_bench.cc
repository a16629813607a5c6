// vdq -s through the real central manager: the real Vandl_negotiator of
// node1 learns the waiting steps of vdq_s_bench's loaded world from a
// scripted queue daemon in this process (SendAllJobs), 1,000 machines
// report from their own addresses as their machine daemons would, each
// with three consumable resources and four switch adapters of 16 windows
// on two fabrics, and the queue daemon hands it 200 waiting reservations
// of five machines each (ReservationSync). SCHEDULER_TYPE is API, so that
// no cycle starts a step the scripted queue daemon would then have to
// list. An untimed first run writes the report of one asked step to
// /var/tmp/cm_vdq_s_bench_listing. It prints the median and worst of the
// runs for one asked step,
// then the time per step for 100, 1,000 and 10,000 asked steps to
// /dev/null, with vdq's and the central manager's processor time.
// Measured, never asserted.
//
//   cm_vdq_s_bench [largest [runs [machines]]]   (default 10000, 10, 1000;
//   run as root)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/analysis_jobs.h"
#include "bench/scripted_queue_daemon.h"
#include "bench/vdq_launcher.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/report_feeder.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/client/query_kinds.h"
#include "vdapi/model/reservation.h"

namespace {

constexpr int kReservations = 200;
constexpr int kReservedMachines = 5;

Job* loadedJob(int number) { return vd_bench::analysisWaitingJob(number, true); }

// Machine i's report: four initiators of each class, the three
// consumables with a tenth in use, sn0-sn3 on fabrics 0 and 1.
std::string startdReport(int) {
  std::string lines =
      "StartdState = Idle\nArch = x86_64\nOpsys = Linux\nCpus = 8\nVD_MachineRealMemory = 16000\n"
      "SwapSpace = 8388608\nDisk = 8388608\nLoadAvg = 0.0\nmax_starters = 8\n"
      "run_class = short 4\nrun_class = long 4\nrun_class = small 4\nSTART = (LoadAvg < 5)\n"
      "resource = ConsumableCpus 8 0 1\nresource = ConsumableMemory 16000 1600 1\nresource = scratch 100 10 1\n";
  for (int a = 0; a < 4; ++a) {
    std::string f = std::to_string(a % 2);
    lines += "adapter = switch name=sn" + std::to_string(a) + " type=switch interface=sn" + std::to_string(a) +
             " address=10.8." + f + ".1 network_id=" + std::to_string(10 + a % 2) + " lid=" + std::to_string(a) +
             " fabric=" + f + " windows=16\n";
  }
  return lines;
}

template <typename Query>
int countAtCentralManager() {
  Query q;
  q.setRequest(1, nullptr, 0, 0);
  int count = 0, status = 0;
  q.getObjs(2, nullptr, &count, &status);
  return status == 0 ? count : 0;
}

// Reservation r of the machines node<5r+2> to node<5r+6>, waiting to
// start r + 2 hours from now for an hour.
std::vector<Reservation*> waitingReservations() {
  std::vector<Reservation*> out;
  for (int n = 0; n < kReservations; ++n) {
    auto* r = new Reservation();
    r->createRid(string("node1"), n + 1);
    r->setStartTime(time(nullptr) + 3600L * (n + 2));
    r->setDuration(60);
    for (int k = 0; k < kReservedMachines; ++k)
      r->nodes().insert(string(("node" + std::to_string(2 + n * kReservedMachines + k)).c_str()));
    r->owner() = "vdtest2";
    r->incrementUpdateCount();
    out.push_back(r);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int largest = argc > 1 ? atoi(argv[1]) : 10000;
  int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 10;
  int machines = argc > 3 ? std::max(kReservations * kReservedMachines, atoi(argv[3])) : 1000;
  if (std::string why = vd_test::ensureTestUsers(); !why.empty()) {
    fprintf(stderr, "cm_vdq_s_bench: needs root and the test users: %s\n", why.c_str());
    return 1;
  }
  // node1: the central manager and the scripted queue daemon; node2 to
  // node<machines + 1> report.
  vd_test::ClusterOptions o = vd_test::ClusterOptions::of(machines + 1);
  o.machine_extra[1] = "    schedd_host = true\n";
  o.config_extra = "NEGOTIATOR_INTERVAL = 0\nCM_STARTUP_SETTLE = 1\nSCHEDULER_TYPE = API\n"
                   "CLASS = short(4) long(4) small(4)\nSTREAM_TIMEOUT = 120\nVANDL_ADMIN = root\n"
                   "SCHEDULE_BY_RESOURCES = " + std::string(vd_bench::kAnalysisScheduleBy) + "\n";
  o.admin_extra = "short: type = class\nlong: type = class\nsmall: type = class\n";
  o.debug = "D_ALWAYS";
  vd_test::TestCluster cluster(o);
  if (!cluster.ok() || !cluster.useAs(1).empty()) {
    fprintf(stderr, "cm_vdq_s_bench: %s\n", cluster.why().c_str());
    return 1;
  }
  vd::installPeerAuthentication();
  vd_bench::VdqLauncher launcher;
  vd_bench::ScriptedQueueDaemon schedd(cluster.address(1));
  if (!schedd.start().empty()) return 1;
  int waiting = std::max(largest, 10000);
  vd_test::ClusterProgram* cm = vd_bench::startCentralManager(cluster, schedd, launcher, waiting, loadedJob, "cm_vdq_s_bench");
  if (cm == nullptr) return 1;
  vd_test::ReportFeed feed;
  feed.first = 2;
  feed.last = machines + 1;
  feed.startd = startdReport;
  feed.schedd = [](int) { return std::string(); };
  if (std::string why = vd_test::feedReports(cluster, feed); !why.empty()) {
    fprintf(stderr, "cm_vdq_s_bench: %s\n", why.c_str());
    return 1;
  }
  if (!vd_test::waitUntil([&] { return countAtCentralManager<VdQueryMachines>() >= machines; }, 300)) {
    fprintf(stderr, "cm_vdq_s_bench: the central manager lists %d of %d machines\n",
            countAtCentralManager<VdQueryMachines>(), machines);
    return 1;
  }
  if (!vd_bench::syncReservations(waitingReservations()) ||
      !vd_test::waitUntil([&] { return countAtCentralManager<VdQueryReservations>() >= kReservations; }, 120)) {
    fprintf(stderr, "cm_vdq_s_bench: the central manager lists %d of %d reservations\n",
            countAtCentralManager<VdQueryReservations>(), kReservations);
    return 1;
  }
  printf("vdq -s through the central manager (pid %d): %d machines with three consumables and four switch adapters on "
         "two fabrics, %d waiting steps, %d reservations; the machine's load %s\n",
         cm->pid(), machines, waiting, kReservations, vd_test::TestCluster::read("/proc/loadavg").substr(0, 14).c_str());
  fflush(stdout);
  if (!launcher.run({"-s", "node1.1.0"}, "/var/tmp/cm_vdq_s_bench_listing").ok) printf("vdq -s failed\n");
  for (int asked = 1; asked <= largest; asked = asked == 1 ? 100 : asked * 10) {
    std::vector<std::string> args = {"-s"};
    for (int i = 0; i < asked; ++i) args.push_back("node1." + std::to_string(i + 1) + ".0");
    int n = asked == 1 ? runs : std::max(1, runs / (asked / 100 + 1));
    vd_bench::reportVdq(launcher, "asked, to /dev/null", asked, args, "/dev/null", n, cm->pid());
  }
  cm->stop(30);
  schedd.stop();
  return 0;
}
