// A query of another cluster through its relays, beside the same query
// asked inside that cluster: c1 {c1n1 the outbound and inbound queue
// daemon, c1n2 where the commands run}, c2 {c2n1 the real central manager,
// fed its jobs by a scripted queue daemon in this process, as cm_vdq_bench
// does; c2n2 the inbound and outbound queue daemon}. The queue daemons are
// the real Vandl_schedd.
//
// - First, while both relaying daemons are fresh, the machine query
//   (VdQueryMachines) of 1,000 machines from c1n2 against the same from
//   c2n1; c2's central manager is then a scripted one in this process
//   that answers with them.
// - vdq -X c2 from c1n2 against vdq on c2n1, for 10^3, 10^4 and 10^5 jobs
//   (a fresh central manager each): the median and worst of the listings
//   to /dev/null, the processor time per listing of each party on the way
//   (c2's central manager, c2n2, c1n1, vdq), the bytes the two relaying
//   queue daemons read and wrote per listing, and their peak memory above
//   their size before (VmHWM, reset first), per job.
//
// Each relaying daemon holds the whole answer before it passes it on, so
// the parties work one after the other: their processor times are each
// hop's share of the remote listing's time.
//
// Measured, never asserted; the figures go to standard output.
//
//   remote_query_bench [largest [runs]]   (default 100000 and 5; as root)
// Internal mode, run by the program itself as a machine:
//   remote_query_bench --machines RUNS   the machine query RUNS times, one line each: milliseconds and count,
//                                        then one line: this process's processor milliseconds per query
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/scripted_queue_daemon.h"
#include "bench/vdq_launcher.h"
#include "commands/tests/command_run.h"
#include "tests/support/cluster_group.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_users.h"
#include "tests/support/wire_items.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/client/query_kinds.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/element.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kSchedd[] = VD_TEST_BIN_DIR "/Vandl_schedd";
const int kStates[] = {STATE_IDLE, STATE_IDLE, STATE_IDLE, STATE_HOLD};

Job* c2Job(int number) { return vd_bench::listedJob(number, kStates[number % 4], "c2n1"); }

std::string selfPath() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = '\0';
  return self;
}

long statusKb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, strlen(key), key) == 0) return atol(line.c_str() + strlen(key));
  }
  return -1;
}

// A count of /proc/<pid>/io ("rchar:", "wchar:"): the bytes a process
// read or wrote, sockets included.
long long ioBytes(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, strlen(key), key) == 0) return atoll(line.c_str() + strlen(key));
  }
  return -1;
}

// The processor time and the bytes read and written of process `pid` from
// start() on.
struct CpuShare {
  pid_t pid;
  double at = 0;
  long long read = 0, written = 0;
  void start() {
    at = vd_bench::processCpu(pid).self;
    read = ioBytes(pid, "rchar:");
    written = ioBytes(pid, "wchar:");
  }
  double perRun(int runs) const { return (vd_bench::processCpu(pid).self - at) / runs; }
  // "<read> MiB in, <written> MiB out" per run.
  std::string bytes(int runs) const {
    char buf[96];
    snprintf(buf, sizeof buf, "%.1f MiB in, %.1f MiB out", (ioBytes(pid, "rchar:") - read) / 1048576.0 / runs,
             (ioBytes(pid, "wchar:") - written) / 1048576.0 / runs);
    return buf;
  }
};

// A relaying daemon's size before a measure and its peak after it.
struct Peak {
  pid_t pid;
  long before = -1;
  void reset() {
    std::ofstream(std::string("/proc/") + std::to_string(pid) + "/clear_refs") << "5";
    before = statusKb(pid, "VmRSS:");
  }
  std::string text(int objects) const {
    long peak = statusKb(pid, "VmHWM:");
    char buf[160];
    snprintf(buf, sizeof buf, "peak %.1f MiB above %.1f MiB, %ld bytes a %s", (peak - before) / 1024.0,
             before / 1024.0, objects > 0 ? (peak - before) * 1024 / objects : 0, objects > 0 ? "object" : "-");
    return buf;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// `runs` listings by `launcher`, to /dev/null after one to `file`: the
// median and worst seconds, vdq's median processor time, and the steps
// the first one listed.
struct Listing {
  double median = -1, worst = -1, cpu = -1;
  long steps = -1;
  bool ok = true;
};
Listing listings(vd_bench::VdqLauncher& launcher, const std::vector<std::string>& args, const std::string& file,
                 int runs) {
  Listing l;
  vd_bench::VdqRun first = launcher.run(args, file);
  l.ok = first.ok;
  l.steps = vd_bench::listedSteps(file);
  std::vector<double> times, cpu;
  for (int k = 0; k < runs; ++k) {
    vd_bench::VdqRun r = launcher.run(args, "/dev/null");
    l.ok = l.ok && r.ok;
    times.push_back(r.seconds);
    cpu.push_back(r.cpu);
  }
  l.cpu = median(cpu);
  std::sort(times.begin(), times.end());
  l.median = median(times);
  l.worst = times.back();
  return l;
}

// ---- the internal mode ----

int machinesMode(int runs) {
  if (config("", 0) != 0) return 2;
  vd::installPeerAuthentication();
  const double before = vd_bench::processCpu(getpid()).self;
  for (int k = 0; k < runs; ++k) {
    VdQueryMachines q;
    q.setRequest(QUERY_ALL, nullptr, 0, 0);
    int count = 0, status = 0;
    auto start = Clock::now();
    q.getObjs(2, nullptr, &count, &status);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    printf("%.3f %d\n", status == 0 ? ms : -1.0, count);
  }
  printf("cpu %.3f\n", (vd_bench::processCpu(getpid()).self - before) * 1000 / std::max(1, runs));
  return 0;
}

// The machine query as machine i of cluster k (VD_CLUSTER_LIST `target`):
// the median milliseconds, the count of the last answer and the querying
// process's processor milliseconds per query.
struct MachineQueries {
  double ms = -1;
  int count = -1;
  double cpuMs = -1;
};
MachineQueries machineQueries(vd_test::ClusterGroup& g, int k, int i, const std::string& target, int runs) {
  vd_test::CommandSpec spec;
  spec.args = {"--machines", std::to_string(runs)};
  if (!target.empty()) {
    spec.env = {"VD_CLUSTER_LIST=" + target};
    spec.uid = vd_test::testUser(0).uid;
    spec.gid = vd_test::testUser(0).gid;
  }
  vd_test::CommandResult r = vd_test::runCommand(g.cluster(k), i, selfPath(), spec, 1800);
  MachineQueries q;
  std::vector<double> ms;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("cpu ", 0) == 0) {
      q.cpuMs = atof(line.c_str() + 4);
      continue;
    }
    double m = atof(line.c_str());
    q.count = atoi(line.c_str() + line.find(' ') + 1);
    if (m >= 0) ms.push_back(m);
  }
  q.ms = median(ms);
  return q;
}

// A central manager of c2 in this process that answers the machine query
// with `machines` machines, encoded once.
class MachineAnswer {
 public:
  MachineAnswer(const std::string& address, int machines) : peer_(address) {
    const int word = vd::routeWord(vd::kWriterCentralManager, vd::kDestQueryClient, vd::kCmdQueryMachines);
    vd_bench::ChunkedAnswer answer(word);
    for (int i = 1; i <= machines; ++i) {
      std::string why;
      Element* e = vd_test::makeContext(
          kTypeMachine,
          "Name=m" + std::to_string(i) + ";StartdState=Idle;Cpus=16;Arch=x86_64;Opsys=Linux;max_starters=16;"
          "run_class=short 16",
          &why);
      if (e == nullptr) break;
      answer.add(e);
      vd::freeElement(e);
    }
    chunks_ = answer.take();
    peer_.on(vd::kCmdQueryMachines, [this, word](vd_test::ScriptedRequest& r) {
      r.stream.skiprecord();
      std::vector<const std::vector<char>*> chunks;
      for (const std::vector<char>& c : chunks_) chunks.push_back(&c);
      vd_bench::sendChunks(r.stream, word, chunks);
    });
  }
  std::string start() { return peer_.start(9614); }
  void stop() { peer_.stop(); }

 private:
  vd_test::ScriptedPeer peer_;
  std::vector<std::vector<char>> chunks_;
};

vd_test::GroupMember member(std::vector<int> gateways, vd_test::ClusterOptions options) {
  vd_test::GroupMember m;
  m.machines = 2;
  m.inbound = gateways;
  m.outbound = gateways;
  m.options = std::move(options);
  m.options.debug = "D_ALWAYS";
  m.options.config_extra += "REMOTE_CMD_TIMEOUT = 1800\nMAX_SCHEDD_LOG = 200000000\n";
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--machines") == 0) return machinesMode(atoi(argv[2]));
  int largest = argc > 1 ? atoi(argv[1]) : 100000;
  int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
  const std::string here_file = "/var/tmp/remote_query_bench_here", there_file = "/var/tmp/remote_query_bench_there";
  // vdtest1 writes the remote listing: a file of an earlier run as root
  // would refuse it.
  unlink(here_file.c_str());
  unlink(there_file.c_str());
  if (std::string why = vd_test::ensureTestUsers(); !why.empty()) {
    fprintf(stderr, "remote_query_bench: needs root and the test users: %s\n", why.c_str());
    return 1;
  }
  vd_test::ClusterOptions c2 = vd_bench::centralManagerBenchCluster();
  c2.machine_extra[2] = "    schedd_host = true\n";
  vd_test::ClusterGroup group({member({1}, vd_test::ClusterOptions{}), member({2}, c2)});
  if (!group.ok()) {
    fprintf(stderr, "remote_query_bench: %s\n", group.why().c_str());
    return 1;
  }
  // vdq runs from two launchers forked before anything large: as c1n2 and
  // as c2n1, each with its machine's configuration.
  if (!group.cluster(1).useAs(2).empty()) return 1;
  // No request of another cluster acts as root: vdtest1 asks from c1.
  const vd_test::TestUser& user = vd_test::testUser(0);
  vd_bench::VdqLauncher remote(VD_TEST_BIN_DIR "/vdq", user.uid, user.gid);
  if (!group.cluster(2).useAs(1).empty()) return 1;
  vd_bench::VdqLauncher local;
  vd::installPeerAuthentication();

  vd_test::ClusterProgram* c1n1 = group.cluster(1).startDaemon(1, kSchedd);
  vd_test::ClusterProgram* c2n2 = group.cluster(2).startDaemon(2, kSchedd);
  if (c1n1 == nullptr || c2n2 == nullptr || !group.cluster(1).waitForPort(1, 9605).empty() ||
      !group.cluster(2).waitForPort(2, 9605).empty()) {
    fprintf(stderr, "remote_query_bench: the queue daemons did not start\n");
    return 1;
  }
  Peak inbound{c2n2->pid()}, outbound{c1n1->pid()};
  CpuShare inboundCpu{c2n2->pid()}, outboundCpu{c1n1->pid()};
  // The machine query first: after a large listing the daemons' peaks
  // would stay within what that left resident.
  MachineAnswer machines(group.cluster(2).address(1), 1000);
  if (!machines.start().empty()) return 1;
  MachineQueries here = machineQueries(group, 2, 1, "", runs);
  inbound.reset();
  outbound.reset();
  inboundCpu.start();
  outboundCpu.start();
  MachineQueries there = machineQueries(group, 1, 2, "c2", runs);
  printf("1000 machines: VdQueryMachines in c2 median %.1f ms (%d machines), from c1 median %.1f ms (%d machines, "
         "%+.1f ms)\n",
         here.ms, here.count, there.ms, there.count, there.ms - here.ms);
  printf("         processor milliseconds per query: the querying process in c2 %.1f, from c1 %.1f; c2n2 %.1f, "
         "c1n1 %.1f\n",
         here.cpuMs, there.cpuMs, inboundCpu.perRun(runs) * 1000, outboundCpu.perRun(runs) * 1000);
  printf("         c2n2 %s; c1n1 %s\n", inbound.text(there.count).c_str(), outbound.text(there.count).c_str());
  machines.stop();

  vd_bench::ScriptedQueueDaemon schedd(group.cluster(2).address(1));
  if (!schedd.start().empty()) return 1;
  for (int jobs = 1000; jobs <= largest; jobs *= 10) {
    vd_test::ClusterProgram* cm =
        vd_bench::startCentralManager(group.cluster(2), schedd, local, jobs, c2Job, "remote_query_bench");
    if (cm == nullptr) return 1;
    CpuShare cmCpu{cm->pid()};
    cmCpu.start();
    Listing here = listings(local, {}, here_file, runs);
    double cmHere = cmCpu.perRun(runs + 1);
    inbound.reset();
    outbound.reset();
    cmCpu.start();
    inboundCpu.start();
    outboundCpu.start();
    Listing there = listings(remote, {"-X", "c2"}, there_file, runs);
    printf("%7d jobs: vdq in c2 median %.3f s, worst %.3f s; vdq -X c2 median %.3f s, worst %.3f s (%+.3f s, %ld "
           "steps listed%s)\n",
           jobs, here.median, here.worst, there.median, there.worst, there.median - here.median, there.steps,
           here.ok && there.ok ? "" : ", a run failed");
    printf("         processor time per listing: in c2 the central manager %.3f s, vdq %.3f s; from c1 the central "
           "manager %.3f s, c2n2 %.3f s, c1n1 %.3f s, vdq %.3f s\n",
           cmHere, here.cpu, cmCpu.perRun(runs + 1), inboundCpu.perRun(runs + 1), outboundCpu.perRun(runs + 1),
           there.cpu);
    printf("         bytes per listing: c2n2 %s, c1n1 %s\n", inboundCpu.bytes(runs + 1).c_str(),
           outboundCpu.bytes(runs + 1).c_str());
    printf("         c2n2 %s; c1n1 %s\n", inbound.text(jobs).c_str(), outbound.text(jobs).c_str());
    fflush(stdout);
    cm->stop(30);
  }
  schedd.stop();
  return 0;
}
