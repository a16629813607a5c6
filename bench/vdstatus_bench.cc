// vdstatus through the real central manager of a 1,000-machine cluster:
// every machine's machine daemon reports (each report sent as its machine,
// tests/support/report_feeder.h), 100 of them also a queue daemon; then
// vdstatus lists them to /dev/null: the standard table with its summary,
// -f, -R and -l; then vdclass lists the cluster's 50 classes. Each prints
// the median and worst of its runs, the command's median processor time
// and the central manager's processor time per run.
// The intervals are unscaled, so the reports stay fresh for the runs.
// Measured, never asserted.
//
//   vdstatus_bench [machines [runs]]   (default 1000 and 10; run as root)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/vdq_launcher.h"
#include "negotiator/tests/cm_process.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/report_feeder.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/client/query_kinds.h"

namespace {

// A machine daemon's report: two classes, a policy, resources, one
// adapter and the machine's figures, as a real one sends them.
std::string startdReport(int i) {
  return "StartdState = " + std::string(i % 7 == 0 ? "Running" : "Idle") + "\n" +
         "StartdRunning = " + std::to_string(i % 7 == 0 ? 1 : 0) + "\n"
         "Arch = x86_64\nOpsys = Linux\nCpus = 16\n"
         "VD_MachineRealMemory = 64000\nVD_MachineTotalRealMemory = 72000\nVD_MachineFreeRealMemory = 50000\n"
         "SwapSpace = 60000000\nDisk = 900000000\nTmp = 9000000\n"
         "LoadAvg = " + std::to_string((i % 40) / 10.0) + "\nKeyboardIdle = " + std::to_string(i * 13) + "\n"
         "StartdConfigTime = 1798000000\nStartdEnteredState = 1798000100\n"
         "Words = 0 0 0 0 0 0 0 0 3 0\n"
         "max_starters = 16\n"
         "run_class = short 16 " + std::to_string(i % 7 == 0 ? 1 : 0) + "\n"
         "run_class = long 4 0\n"
         "START = T\nSUSPEND = F\nCONTINUE = T\nVACATE = F\nKILL = F\n"
         "resource = ConsumableCpus 16 2 1\nresource = ConsumableMemory 64000 4000 1\n"
         "adapter = plain name=eth0 type=ethernet interface=node address=10.0.0.1 state=up\n";
}

std::string scheddReport(int i) {
  if (i % 10 != 0) return "";
  return "ScheddFigures = 2 0 1 30 0 1 0 0 10 0 0 34 2\n";
}

int machinesListed() {
  VdQueryMachines q;
  q.setRequest(1, nullptr, 0, 0);
  int count = 0, status = 0;
  q.getObjs(2, nullptr, &count, &status);
  return status == 0 ? count : 0;
}

// The class stanzas: the two classes the machines offer and 48 more that
// none offers, each with settings the class query hands out.
constexpr int kClasses = 50;
std::string classStanzas() {
  std::string text = "short: type = class\n    maxjobs = 5000\nlong: type = class\n    class_comment = \"long\"\n";
  for (int i = 3; i <= kClasses; ++i) {
    text += "c" + std::to_string(i) + ": type = class\n    class_comment = class " + std::to_string(i) +
            "\n    job_cpu_limit = " + std::to_string(i * 60) + "\n    priority = " + std::to_string(i) + "\n";
  }
  return text;
}

void report(vd_bench::VdqLauncher& launcher, const char* program, const char* what,
            const std::vector<std::string>& args, int runs, pid_t cm) {
  std::vector<double> times, cpus;
  bool ok = true;
  const vd_bench::ProcessCpu before = vd_bench::processCpu(cm);
  for (int k = 0; k < runs; ++k) {
    vd_bench::VdqRun r = launcher.run(args, "/dev/null");
    times.push_back(r.seconds);
    cpus.push_back(r.cpu);
    ok = ok && r.ok;
  }
  const double cmCpu = (vd_bench::processCpu(cm).self - before.self) / runs;
  std::sort(times.begin(), times.end());
  std::sort(cpus.begin(), cpus.end());
  printf("%s %-14s median %.3f s, worst %.3f s of %d; %s's processor time median %.3f s, "
         "the central manager's %.3f s a run%s\n",
         program, what, times[times.size() / 2], times.back(), runs, program, cpus[cpus.size() / 2], cmCpu,
         ok ? "" : " (failed)");
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int machines = argc > 1 ? atoi(argv[1]) : 1000;
  int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 10;
  if (std::string why = vd_test::ensureTestUsers(); !why.empty()) {
    fprintf(stderr, "vdstatus_bench: needs root and the test users: %s\n", why.c_str());
    return 1;
  }
  // node1 runs the central manager alone; node2..node<machines + 1> report.
  vd_test::ClusterOptions o = vd_test::ClusterOptions::of(machines + 1);
  o.config_extra = "NEGOTIATOR_INTERVAL = 0\nCM_STARTUP_SETTLE = 1\nSCHEDULE_BY_RESOURCES = ConsumableCpus\n"
                   "CLASS = short(16) long(4)\n";
  o.admin_extra = classStanzas();
  o.debug = "D_ALWAYS";
  vd_test::TestCluster cluster(o);
  if (!cluster.ok()) {
    fprintf(stderr, "vdstatus_bench: %s\n", cluster.why().c_str());
    return 1;
  }
  // vdstatus runs as node1, from a launcher forked before the feed.
  if (!cluster.useAs(1).empty()) return 1;
  vd::installPeerAuthentication();
  vd_bench::VdqLauncher launcher(VD_TEST_BIN_DIR "/vdstatus");
  vd_bench::VdqLauncher classes(VD_TEST_BIN_DIR "/vdclass");
  vd_test::ClusterProgram* cm = nullptr;
  if (std::string why = vd_test::startCentralManager(cluster, &cm); !why.empty()) {
    fprintf(stderr, "vdstatus_bench: %s\n", why.c_str());
    return 1;
  }
  vd_test::ReportFeed feed;
  feed.first = 2;
  feed.last = machines + 1;
  feed.startd = startdReport;
  feed.schedd = scheddReport;
  if (std::string why = vd_test::feedReports(cluster, feed); !why.empty()) {
    fprintf(stderr, "vdstatus_bench: %s\n", why.c_str());
    return 1;
  }
  if (!vd_test::waitUntil([&] { return machinesListed() == machines; }, 120)) {
    fprintf(stderr, "vdstatus_bench: the central manager lists %d of %d machines\n", machinesListed(), machines);
    return 1;
  }
  printf("%d machines, %d with a queue daemon, %d classes, in the central manager (pid %d); the machine's load %s\n",
         machines, machines / 10, kClasses, cm->pid(), vd_test::TestCluster::read("/proc/loadavg").substr(0, 14).c_str());
  fflush(stdout);
  report(launcher, "vdstatus", "(standard)", {}, runs, cm->pid());
  report(launcher, "vdstatus", "-f", {"-f", "%n", "%sts", "%inq", "%r", "%l", "%a", "%o", "%m", "%cpu"}, runs,
         cm->pid());
  report(launcher, "vdstatus", "-R", {"-R"}, runs, cm->pid());
  report(launcher, "vdstatus", "-l", {"-l"}, runs, cm->pid());
  report(classes, "vdclass", "(standard)", {}, runs, cm->pid());
  cm->stop(30);
  return 0;
}
