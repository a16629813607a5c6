// Reservations through the real central manager: the real Vandl_negotiator
// of node1 learns the machines of a test cluster from their own StartdUpdate
// reports (each sent from that machine's address), and queued jobs, one
// of them of 100 steps, from a scripted queue daemon in this process,
// which then makes 10^2, 10^3 and 10^4 reservations through
// MakeReservation 123 as the queue daemon would. At each count it prints
// the time of one 123 decision for 16 nodes and for every machine, and of
// the real commands from start to exit: vdqres, vdqres -l, vdchres -d +10,
// vdbind of the 100-step job, vdrmres. Measured, never asserted.
//
//   reservation_bench [machines [jobs [largest [sync]]]]
//   (default 250, 100000, 10000; run as root. A test cluster holds at most
//   250 machines. With "sync" the reservations of each count come in one
//   ReservationSync 132, as a queue daemon's after a restart, instead of
//   one 123 each: a quick way to a large table, for profiling.)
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
#include "tests/support/scripted_peer.h"
#include "tests/support/scripted_send.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "tests/support/wire_items.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/parse/job_file.h"
#include "vdapi/submit/job_arrival.h"

namespace {

const char kNegotiator[] = VD_TEST_BIN_DIR "/Vandl_negotiator";
// 2099-01-01 00:00 UTC: every reservation lies in a window of its own after it.
constexpr long kBase = 4070908800;

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The queue daemon's jobs: g_jobs one-step held jobs, then node1.<g_jobs +
// 1> of 100 steps owned by vdtest1, read from g_hundred.
int g_jobs = 0;
std::string g_hundred;

Job* makeJob(int number) {
  if (number <= g_jobs) return vd_bench::listedJob(number, STATE_HOLD);
  Job* job = nullptr;
  VdError* err = nullptr;
  std::vector<std::string> notes;
  if (vd::parseJobFile(g_hundred.c_str(), &job, &err, &notes) != 0 || job == nullptr) {
    delete err;
    return nullptr;
  }
  job->setScheddHost(string("node1"));
  job->setNumber(number);
  const vd_test::TestUser& owner = vd_test::testUser(0);
  auto* cred = new Credential();
  cred->setIdentity(string(owner.name.c_str()), owner.uid, string(owner.name.c_str()), owner.gid);
  job->setCredential(cred);
  vd::numberSteps(*job);
  return job;
}

// One exchange as this process's machine; its first answer int (-99 none,
// or no answer asked for).
int send(const std::string& item, int code, int word, const std::string& layout) {
  vd_test::SendSpec s;
  s.host = "node1";
  s.port = 9614;
  s.code = code;
  s.word = word;
  s.timeout = 120;
  vd_test::WireItem w;
  if (!vd_test::parseItem(item, w).empty()) return -99;
  s.items.push_back(w);
  if (!layout.empty() && !vd_test::parseLayout(layout, s.expect).empty()) return -99;
  vd_test::Exchange x = vd_test::sendOnce(s);
  if (x.outcome != "ok" || x.answer.empty()) return -99;
  return atoi(x.answer[0].c_str());
}

// A MakeReservation from node1's queue daemon: number `n`, its window
// `k` hours after kBase, the nodes by `pairs`.
int make(const std::string& dir, int n, long k, const std::string& pairs) {
  std::string file = dir + "/make.ctx";
  std::ofstream out(file);
  out << "CmdResNumber = " << n << "\nCmdResHost = node1\nCmdResUser = vdtest1\nCmdResDuration = 30\n"
      << "CmdResStartTime = @" << kBase + 3600 * k << "\n" << pairs;
  out.close();
  return send("ctx:139:" + file, vd::kCmdMakeReservation, 0x2300007B, "int,eor");
}

// ReservationSync 132 from node1's queue daemon with reservations
// `from` + 1 ... `to` (one node each, an hour apart), as its copies after a
// restart; the central manager adopts those it lacks.
bool sync(int from, int to, int machines) {
  std::vector<Reservation*> made;
  for (int n = from + 1; n <= to; ++n) {
    auto* r = new Reservation();
    r->createRid(string("node1"), n);
    r->setStartTime(static_cast<time_t>(kBase + 3600L * n));
    r->setDuration(30);
    r->nodes().insert(string(("node" + std::to_string(1 + n % machines)).c_str()));
    r->owner() = "vdtest1";
    r->incrementUpdateCount();
    made.push_back(r);
  }
  return vd_bench::syncReservations(made);
}

// The wall time of one run of build/bin/<program> as root on node1.
double timed(vd_test::TestCluster& c, const std::string& program, const std::vector<std::string>& args, int* status) {
  vd_test::CommandSpec spec;
  spec.args = args;
  auto t = Clock::now();
  vd_test::CommandResult r = vd_test::runCommand(c, 1, std::string(VD_TEST_BIN_DIR) + "/" + program, spec, 600);
  double s = since(t);
  *status = r.status;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int machines = argc > 1 ? std::min(250, std::max(17, atoi(argv[1]))) : 250;
  int jobs = argc > 2 ? atoi(argv[2]) : 100000;
  int largest = argc > 3 ? atoi(argv[3]) : 10000;
  bool bySync = argc > 4 && std::string(argv[4]) == "sync";
  if (std::string why = vd_test::ensureTestUsers(); !why.empty()) {
    fprintf(stderr, "reservation_bench: needs root and the test users: %s\n", why.c_str());
    return 1;
  }
  vd_test::ClusterOptions o = vd_test::ClusterOptions::of(machines);
  o.machine_extra[1] = "    schedd_host = true\n";
  o.config_extra = "NEGOTIATOR_INTERVAL = 0\nCM_STARTUP_SETTLE = 1\nCLASS = short(1) long(1) small(8)\n"
                   "VANDL_ADMIN = root\nSTREAM_TIMEOUT = 120\n";
  o.admin_extra = "short: type = class\nlong: type = class\nsmall: type = class\n";
  o.debug = "D_ALWAYS";
  vd_test::TestCluster cluster(o);
  if (!cluster.ok() || !cluster.useAs(1).empty()) {
    fprintf(stderr, "reservation_bench: %s\n", cluster.why().c_str());
    return 1;
  }
  // The launching process keeps the environment it was forked with: it
  // comes after useAs, which names the cluster's configuration.
  vd_bench::VdqLauncher launcher;
  vd::installPeerAuthentication();
  g_jobs = jobs;
  g_hundred = cluster.dir() + "/hundred.cmd";
  {
    std::ofstream out(g_hundred);
    for (int i = 0; i < 100; ++i) out << "# @ class = small\n# @ executable = /bin/true\n# @ hold = user\n# @ queue\n";
  }
  vd_bench::ScriptedQueueDaemon schedd(cluster.address(1));
  if (!schedd.start().empty()) return 1;
  vd_test::ClusterProgram* cm =
      vd_bench::startCentralManager(cluster, schedd, launcher, jobs + 1, makeJob, "reservation_bench", jobs + 100L);
  if (cm == nullptr) return 1;
  // Every machine reports from its own address.
  std::string report = cluster.dir() + "/machine";
  auto t = Clock::now();
  for (int i = 1; i <= machines; ++i) {
    std::ofstream(report) << "Name = node" << i << "\nStartdState = Idle\nCpus = 8\nmax_starters = 8\n"
                          << "run_class = small 8\n";
    // StartdUpdate has no answer.
    if (cluster.useAs(i).empty()) send("machine:" + report, 170, 0x430000AA, "");
  }
  cluster.useAs(1);
  printf("%d machines reported in %.2f s; %d queued jobs and one of 100 steps; the machine's load %s\n", machines,
         since(t), jobs, vd_test::TestCluster::read("/proc/loadavg").substr(0, 14).c_str());
  fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(5));

  int made = 0;
  long window = 0;
  const std::string hundred = "node1." + std::to_string(jobs + 1);
  for (int count = 100; count <= largest; count *= 10) {
    // One node each, each in an hour of its own.
    t = Clock::now();
    if (bySync && made < count) {
      // Numbers made - 1 and made + 1 onwards: the two single requests
      // below take the next ones.
      if (!sync(made, count, machines)) {
        fprintf(stderr, "reservation_bench: the synchronisation failed\n");
        return 1;
      }
      made = count;
      window = count + 1;
    }
    while (made < count) {
      ++made;
      if (make(cluster.dir(), made, window++, "CmdResMethod = 4\nCmdResNodeCount = 1\n") != 0) {
        fprintf(stderr, "reservation_bench: reservation %d was refused\n", made);
        return 1;
      }
    }
    double fill = since(t);
    t = Clock::now();
    int rc16 = make(cluster.dir(), ++made, window++, "CmdResMethod = 4\nCmdResNodeCount = 16\n");
    double sixteen = since(t);
    t = Clock::now();
    int rcAll = make(cluster.dir(), ++made, window++, "CmdResMethod = 6\nCmdResHosts = all\n");
    double all = since(t);
    printf("%6d reservations (made in %.2f s, %.2f ms each): 123 for 16 nodes %.2f ms (rc %d), for all %.2f ms (rc %d)\n",
           made, fill, 1000 * fill / std::max(1, count), 1000 * sixteen, rc16, 1000 * all, rcAll);
    const std::string id = "node1." + std::to_string(made) + ".r";
    struct Run {
      const char* program;
      std::vector<std::string> args;
    };
    const Run runs[] = {
        {"vdqres", {}},
        {"vdqres", {"-l"}},
        {"vdchres", {"-d", "+10", "-R", id}},
        {"vdbind", {"-R", id, hundred}},
        {"vdbind", {"-r", hundred}},
        {"vdrmres", {"-R", id}},
    };
    for (const Run& r : runs) {
      int status = -1;
      double s = timed(cluster, r.program, r.args, &status);
      std::string words;
      for (const std::string& a : r.args) words += " " + a;
      printf("       %s%s: %.3f s (status %d)\n", r.program, words.c_str(), s, status);
    }
    fflush(stdout);
  }
  cm->stop(30);
  schedd.stop();
  return 0;
}
