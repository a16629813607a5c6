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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/vdq_launcher.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/step.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

namespace {

const char kNegotiator[] = VD_TEST_BIN_DIR "/Vandl_negotiator";
constexpr int kSendAllJobsWord = vd::routeWord(vd::kWriterQueueDaemon, vd::kDestCentralManager, vd::kCmdSendAllJobs);
const int kStates[] = {STATE_IDLE, STATE_IDLE, STATE_IDLE, STATE_HOLD};

Job* makeJob(int number) { return vd_bench::listedJob(number, kStates[number % 4]); }

// The queue daemon's answer to SendAllJobs for `jobs` jobs, encoded once;
// the ending integer follows them.
std::mutex g_answerLock;
std::vector<std::vector<char>> g_answer;

void encodeAnswer(int jobs) {
  vd_bench::ChunkedAnswer answer(kSendAllJobsWord);
  for (int i = 0; i < jobs; ++i) {
    Element* e = makeJob(i + 1);
    bool ok = answer.add(e);
    vd::freeElement(e);
    if (!ok) break;
  }
  std::lock_guard<std::mutex> g(g_answerLock);
  g_answer = answer.take();
}

// The step count the summary line of a standard listing in `file` gives;
// -1 without one.
long listedSteps(const std::string& file) {
  std::string text = vd_test::TestCluster::read(file);
  size_t at = text.find(" job step(s) in queue");
  if (at == std::string::npos) return -1;
  size_t start = text.rfind('\n', at);
  return atol(text.c_str() + (start == std::string::npos ? 0 : start + 1));
}

}  // namespace

int main(int argc, char** argv) {
  int largest = argc > 1 ? atoi(argv[1]) : 100000;
  int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 10;
  if (std::string why = vd_test::ensureTestUsers(); !why.empty()) {
    fprintf(stderr, "cm_vdq_bench: needs root and the test users: %s\n", why.c_str());
    return 1;
  }
  vd_test::ClusterOptions o = vd_test::ClusterOptions::of(2);
  o.machine_extra[1] = "    schedd_host = true\n";
  o.config_extra = "NEGOTIATOR_INTERVAL = 0\nCM_STARTUP_SETTLE = 1\nCLASS = short(1) long(1) small(1)\n";
  o.admin_extra = "short: type = class\nlong: type = class\nsmall: type = class\n";
  o.debug = "D_ALWAYS";
  vd_test::TestCluster cluster(o);
  if (!cluster.ok() || !cluster.useAs(1).empty()) {
    fprintf(stderr, "cm_vdq_bench: %s\n", cluster.why().c_str());
    return 1;
  }
  vd_bench::VdqLauncher launcher;
  vd::installPeerAuthentication();
  // node1's queue daemon: its jobs for SendAllJobs, and the
  // acknowledgements of what the central manager sends after them.
  vd_test::ScriptedPeer schedd(cluster.address(1));
  schedd.on(vd::kCmdSendAllJobs, [](vd_test::ScriptedRequest& r) {
    r.stream.skiprecord();
    std::lock_guard<std::mutex> g(g_answerLock);
    std::vector<const std::vector<char>*> chunks;
    for (const std::vector<char>& p : g_answer) chunks.push_back(&p);
    vd_bench::sendChunks(r.stream, kSendAllJobsWord, chunks);
  });
  for (int code : {vd::kCmdEnableNegotiatorQueue, vd::kCmdSendAllReservations}) {
    schedd.on(code, [](vd_test::ScriptedRequest& r) {
      r.stream.skiprecord();
      r.answerInt(1);
    });
  }
  if (!schedd.start(9605).empty()) return 1;
  const std::string listing = "/var/tmp/cm_vdq_bench_listing";
  for (int jobs = 1000; jobs <= largest; jobs *= 10) {
    encodeAnswer(jobs);
    int asked = schedd.served(vd::kCmdSendAllJobs);
    const char* program = getenv("VD_BENCH_NEGOTIATOR");
    vd_test::ClusterProgram* cm = cluster.startDaemon(1, program != nullptr ? program : kNegotiator);
    if (cm == nullptr || !cluster.waitForPort(1, 9614).empty() ||
        !schedd.waitServed(vd::kCmdSendAllJobs, asked + 1, 60)) {
      fprintf(stderr, "cm_vdq_bench: the central manager did not ask for the jobs\n");
      return 1;
    }
    // Until the table holds them all (and the cycle they trigger is over).
    long seen = -1;
    for (int tries = 0; tries < 120 && seen != jobs; ++tries) {
      launcher.run({}, listing);
      seen = listedSteps(listing);
      if (seen != jobs) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (seen != jobs) {
      std::string log = vd_test::TestCluster::read(cluster.logFile(1, "NEGOTIATOR"));
      fprintf(stderr, "cm_vdq_bench: the central manager lists %ld of %d jobs; its log ends:\n%s\n", seen, jobs,
              log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
      return 1;
    }
    printf("%7d jobs: the central manager (pid %d) holds them all; the machine's load %s\n", jobs, cm->pid(),
           vd_test::TestCluster::read("/proc/loadavg").substr(0, 14).c_str());
    fflush(stdout);
    vd_bench::reportVdq(launcher, "standard, to /dev/null", jobs, {}, "/dev/null", runs, cm->pid());
    cm->stop(30);
  }
  schedd.stop();
  return 0;
}
