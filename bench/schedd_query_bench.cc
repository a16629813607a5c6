// The queue daemon's share of a job query over many queued jobs: 10^3,
// 10^4 and 10^5 one-step jobs in the trees, and three answers written by
// the daemon's query operations to a TCP connection on loopback and read
// back by a client decoder with the raised record limit a daemon's answer
// gets: every job (0x1), 1,000 step identifiers (0x4), and a class that
// half the steps are in (0x20). Prints time, bytes and time per job. Measured,
// never asserted: the time per job should stay flat. Run by hand,
// optionally with the largest count as argument.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "schedd/lm_daemon.h"
#include "schedd/schedd_step.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/config/configuration.h"
#include "vdapi/framework/peer.h"
#include "vdapi/log/printer.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/step.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"

namespace {

class BenchDaemon : public LmDaemon {
 public:
  BenchDaemon() : LmDaemon(1) {}
  void setSpool(const std::string& dir) { spool_ = dir.c_str(); }
  int startStepsTerminatedThread(ScheddJob*) override { return 0; }
};

LmJob* oneStepJob(int n) {
  LmJob* j = new LmJob();
  j->setNumber(n);
  j->setScheddHost("bench");
  j->setQueueKey(n);
  Credential* c = new Credential();
  c->setIdentity(string("bench"), 1000, string("bench"), 1000);
  j->setCredential(c);
  JobStep* s = new JobStep();
  s->setId(string("bench.") + string(n) + ".0");
  s->setState(STATE_IDLE);
  s->stepVars().jobClass() = n % 2 ? "odd" : "even";
  j->stepList().addStep(s);
  s->setJob(j);
  return j;
}

struct Read {
  int jobs = 0;
};

// Decodes an answer from `fd` as a query client would.
Read readAnswer(int fd) {
  Read r;
  FileDesc* f = new FileDesc(fd);
  {
    VdStream in(f);
    // The answer of 10^5 jobs is larger than an ordinary record: the
    // reader takes it as a daemon's answer, as the query objects do.
    vd::PeerIdentity daemon;
    daemon.method = vd::PeerMethod::kUnixStream;
    daemon.uid = 0;
    daemon.in_cluster = true;
    in.setPeerIdentity(&daemon);
    in.allowDaemonAnswer();
    in.setRouteWord(0x2100001F);
    in.decode();
    Element* e = nullptr;
    while (vd::receiveListElement(in, e) == 1) {
      r.jobs++;
      vd::freeElement(e);
      e = nullptr;
    }
  }
  delete f;
  return r;
}

// A TCP connection on loopback: fds[0] the daemon's end, fds[1] the
// client's.
void loopbackPair(int fds[2]) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    _exit(1);
  fds[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fds[1] < 0 || connect(fds[1], reinterpret_cast<sockaddr*>(&a), len) != 0) _exit(1);
  fds[0] = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  if (fds[0] < 0) _exit(1);
  close(l);
}

// Copies what arrives on `from` to `to`, counting the bytes, until `from`
// ends; then closes `to`.
long long relay(int from, int to) {
  long long bytes = 0;
  std::vector<char> buf(1 << 20);
  ssize_t n;
  while ((n = read(from, buf.data(), buf.size())) > 0) {
    bytes += n;
    for (ssize_t at = 0; at < n;) {
      ssize_t w = write(to, buf.data() + at, static_cast<size_t>(n - at));
      if (w <= 0) return bytes;
      at += w;
    }
  }
  close(to);
  return bytes;
}

void answer(LmDaemon* d, const char* what, int flags, int count, void (*fill)(QueryParms&, int)) {
  int fds[2], inner[2];
  loopbackPair(fds);
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inner) != 0) _exit(1);
  QueryParms parms;
  parms.setQueryFlags(flags);
  fill(parms, count);
  vd::StepIdSet ids;
  vd::PeerIdentity peer;
  peer.method = vd::PeerMethod::kMunge;
  peer.uid = 1000;
  peer.user = "bench";
  peer.in_cluster = true;
  Read got;
  auto start = std::chrono::steady_clock::now();
  long long bytes = 0;
  std::thread wire([&] { bytes = relay(fds[1], inner[0]); });
  std::thread client([&] { got = readAnswer(inner[1]); });
  {
    FileDesc* f = new FileDesc(fds[0]);
    {
      VdStream out(f);
      vd::PeerScope as(&peer);
      d->queryCommand(out, parms, ids);
    }
    delete f;
  }
  wire.join();
  client.join();
  close(fds[1]);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%7d jobs, %-22s %6d jobs answered in %8.3f s, %.2f us per job, %lld bytes, %.0f bytes per job\n", count,
         what, got.jobs, s, got.jobs ? 1e6 * s / got.jobs : 0.0, bytes,
         got.jobs ? static_cast<double>(bytes) / got.jobs : 0.0);
  fflush(stdout);
}

void measure(int count) {
  std::string dir = "/tmp/vd_query_bench." + std::to_string(count);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/spool");
  std::ofstream(dir + "/hosts") << "127.31.9.1 bench\n";
  std::ofstream(dir + "/Vandl_config") << "HOSTS_FILE = " << dir << "/hosts\nHOSTNAME = bench\nSPOOL = " << dir
                                       << "/spool\n";
  if (config((dir + "/Vandl_config").c_str(), 0) != 0) _exit(1);
  BenchDaemon* d = new BenchDaemon();
  d->setSpool(dir + "/spool");
  for (int n = 1; n <= count; n++) {
    if (d->insertJob(oneStepJob(n), 0) != 0) _exit(1);
  }
  answer(d, "all jobs (0x1)", 0x1, count, [](QueryParms&, int) {});
  answer(d, "1,000 steps (0x4)", 0x4, count, [](QueryParms& p, int c) {
    for (int i = 0; i < 1000 && i < c; i++) p.stepList().insert(string("bench.") + string(1 + i * (c / 1000 ? c / 1000 : 1)) + ".0");
  });
  answer(d, "half the steps (0x20)", 0x20, count, [](QueryParms& p, int) { p.classList().insert(string("odd")); });
  std::filesystem::remove_all(dir);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int largest = argc > 1 ? atoi(argv[1]) : 100000;
  return vd_bench::eachSizeInItsOwnProcess(1000, largest, 10, measure);
}
