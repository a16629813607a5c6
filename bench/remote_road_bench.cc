// The remote command road between two clusters of one host, on the real
// queue daemons under their masters (vd_e2e::RoadGroup): c1 {c1n1 the
// central manager and the outbound and inbound queue daemon, c1n2 a queue
// daemon}, c2 {c2n1 the central manager, c2n2 the inbound and outbound
// queue daemon}.
//
// - The round trip of one remote command that the target cluster's
//   dispatch answers itself (a checkpoint without a target host: 3867-846),
//   from vdtest1 on c1n2 through c1n1 and c2n2 and back, by munge and by
//   TLS: one at a time and 64 at once, median and worst.
// - The relay of one RemoteReturnCmd (136) carrying a job query's answer
//   (QJobReturnData) of 10^4 and 10^5 jobs, sent as c2n2 to c1n1, which
//   passes it on to a listener on c1n2: the time from the send to the
//   listener's receipt, and the relaying daemon's peak memory above its
//   size before (VmHWM, reset first).
//
// Measured, never asserted; the figures go to standard output.
//
//   remote_road_bench [--requests N] [--jobs N,N,...]   (as root)
// Internal modes, run by the program itself as machine c1n2:
//   remote_road_bench --client N CONCURRENT    the round trips, one line each: milliseconds
//   remote_road_bench --listen FILE            writes "port nonce" to FILE, then prints "jobs=N at=MS"
//                                              (steady clock) once the answer came
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/e2e/road_group.h"
#include "tests/support/test_users.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/client/query_status.h"
#include "vdapi/client/remote_request.h"
#include "vdapi/client/remote_return_transaction.h"
#include "vdapi/client/return_listener.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/query_return_data.h"
#include "vdapi/model/route_word.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/queue/outbound_connection.h"

namespace {

using Clock = std::chrono::steady_clock;

long long steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// ---- the internal modes, as vdtest1 or root on c1n2 ----

int clientMode(int requests, int concurrent) {
  if (config("", 0) != 0) return 2;
  vd::installPeerAuthentication();
  std::vector<double> ms(static_cast<size_t>(requests), -1);
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < concurrent; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < requests; i = next++) {
        CkptParms parms;
        vd::RemoteRequest request;
        request.cluster = "c2";
        ReturnData* answer = nullptr;
        VdError* err = nullptr;
        auto start = Clock::now();
        int rc = vd::sendRemoteRequest(parms, request, &answer, &err);
        double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        bool ok = rc == vd::kQueryOk && answer && strstr(answer->messages().c_str(), "3867-846") != nullptr;
        ms[static_cast<size_t>(i)] = ok ? took : -1;
        if (answer) vd::freeElement(answer);
        delete err;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (double m : ms) printf("%.3f\n", m);
  return 0;
}

int listenMode(const char* file) {
  if (config("", 0) != 0) return 2;
  vd::installPeerAuthentication();
  string why;
  std::unique_ptr<vd::ReturnListener> l = vd::ReturnListener::open(&why);
  if (!l) return 1;
  std::string tmp = std::string(file) + ".tmp";
  std::ofstream(tmp) << l->port() << " " << l->nonce().c_str() << "\n";
  rename(tmp.c_str(), file);
  ReturnData* answer = nullptr;
  int got = l->wait(1800, &answer, {});
  long long at = steadyMs();
  auto* jobs = dynamic_cast<QJobReturnData*>(answer);
  printf("jobs=%d at=%lld\n", got && jobs ? jobs->jobs().count() : -1, at);
  if (answer) vd::freeElement(answer);
  return got ? 0 : 1;
}

// ---- the measures, as root ----

vd_e2e::RoadGroupMember member(int machines, bool ssl, std::vector<int> schedds) {
  vd_e2e::RoadGroupMember m;
  m.cluster.machines = machines;
  m.cluster.inbound = {machines};
  m.cluster.outbound = {machines};
  m.cluster.ssl = ssl;
  m.cluster.options.debug = "D_ALWAYS";
  m.cluster.options.config_extra = "REMOTE_CMD_TIMEOUT = 600\n";
  m.road.startds = {1};
  m.road.schedds = std::move(schedds);
  return m;
}

std::string selfPath();

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void roundTrips(vd_e2e::RoadGroup& g, const char* how, int requests, int concurrent) {
  vd_test::CommandSpec spec;
  spec.args = {"--client", std::to_string(requests), std::to_string(concurrent)};
  spec.uid = vd_test::testUser(0).uid;
  spec.gid = vd_test::testUser(0).gid;
  vd_test::CommandResult r = vd_test::runCommand(g.cluster(1), 2, selfPath(), spec, 1800);
  std::vector<double> ms;
  int failed = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    double m = atof(line.c_str());
    if (m < 0) {
      failed++;
    } else {
      ms.push_back(m);
    }
  }
  printf("round trip, %s, %d request%s %s: median %.1f ms, worst %.1f ms (%zu answered, %d failed)\n", how, requests,
         requests == 1 ? "" : "s", concurrent == 1 ? "one at a time" : "64 at once", percentile(ms, 0.5),
         percentile(ms, 1.0), ms.size(), failed);
}

long statusKb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, strlen(key), key) == 0) return atol(line.c_str() + strlen(key));
  }
  return -1;
}

std::string selfPath() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = '\0';
  return self;
}

// One 136 of `count` jobs from c2n2 (this process, as c2n2) to c1n1, for
// the listener on c1n2.
void relay(vd_e2e::RoadGroup& g, int count) {
  std::string where = g.road(1).work() + "/listener." + std::to_string(count);
  vd_test::CommandSpec spec;
  spec.args = {"--listen", where};
  vd_test::RunningCommand listener(g.cluster(1), 2, selfPath(), spec);
  std::string address;
  for (int i = 0; i < 6000 && (address = vd_test::TestCluster::read(where)).empty(); ++i) usleep(10000);
  int port = atoi(address.c_str());
  std::string nonce = address.substr(address.find(' ') + 1);
  nonce.erase(nonce.find_last_not_of("\n") + 1);

  auto* record = new QJobReturnData(0);
  record->get_ref("relay");
  record->clusterName() = "c2";
  record->destHostName() = "c1n2";
  record->setSocketPort(port);
  record->nonce() = nonce.c_str();
  record->setRc(0);
  record->setFlags(0x1);
  for (int i = 0; i < count; ++i) record->jobs().append(vd_bench::oneStepJob(i + 1, "small", "(Arch == \"x86_64\")"));

  pid_t relaying = g.cluster(1).daemonPid(1, "Vandl_schedd");
  std::ofstream(std::string("/proc/") + std::to_string(relaying) + "/clear_refs") << "5";
  long before = statusKb(relaying, "VmRSS:");
  if (!g.cluster(2).useAs(2).empty()) return;
  vd::installPeerAuthentication();
  long long sent = steadyMs();
  string why;
  int answer = -2;
  std::unique_ptr<vd::OutboundConnection> c = vd::OutboundConnection::open("c1n1", 9605, 10, &why);
  constexpr int kWord = vd::routeWord(vd::kWriterQueueDaemon, vd::kDestQueueDaemon, vd::kCmdRemoteReturn);
  if (c && c->beginTransaction(vd::kCmdRemoteReturn, kWord)) {
    RemoteReturnDataOutboundTransaction t(record, nullptr, false);
    t.get_ref("relay");
    t.executeCommand(&c->stream());
    answer = t.status() != 0 ? t.answer() : -1;
    t.get_ref("relay");  // the stack object is never deleted by a release
  }
  c.reset();
  record->rel_ref("relay");
  vd::clearConfig();
  vd_test::CommandResult r = listener.finish(1800);
  long long at = 0;
  int got = -1;
  sscanf(r.out.c_str(), "jobs=%d at=%lld", &got, &at);
  long peak = statusKb(relaying, "VmHWM:");
  printf("relay of %d jobs through c1n1: %s, %.2f s from the send to the listener (%.1f us a job), peak %ld KiB above "
         "%ld KiB (%.0f bytes a job)\n",
         count, answer == 1 && got == count ? "delivered" : "NOT delivered", (at - sent) / 1000.0,
         1000.0 * static_cast<double>(at - sent) / count, peak - before, before,
         1024.0 * static_cast<double>(peak - before) / count);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "--client") == 0 && argc >= 4) return clientMode(atoi(argv[2]), atoi(argv[3]));
  if (argc >= 3 && strcmp(argv[1], "--listen") == 0) return listenMode(argv[2]);
  int requests = 200;
  std::vector<int> sizes = {10000, 100000};
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--requests") == 0) requests = atoi(argv[++i]);
    if (strcmp(argv[i], "--jobs") == 0) {
      sizes.clear();
      std::istringstream list(argv[++i]);
      for (std::string w; std::getline(list, w, ',');) sizes.push_back(atoi(w.c_str()));
    }
  }
  if (!vd_test::ensureTestUsers().empty()) return 1;
  signal(SIGPIPE, SIG_IGN);
  for (bool ssl : {false, true}) {
    vd_e2e::RoadGroup g({member(2, ssl, {1, 2}), member(2, ssl, {2})});
    if (!g.why().empty() || !g.start().empty()) {
      fprintf(stderr, "remote_road_bench: the clusters did not start\n");
      return 1;
    }
    const char* how = ssl ? "TLS" : "munge";
    roundTrips(g, how, requests, 1);
    roundTrips(g, how, requests, 64);
    if (!ssl) {
      for (int count : sizes) relay(g, count);
    }
  }
  return 0;
}
