// A job's move to another cluster.
//
// - The home's 143 in process (LmDaemon::moveJob: the checks, the mark of
//   every step, the one store and the hand-over, which is recorded, not
//   sent) for 200 jobs of a stored queue of 2,000 and of 100,000 one-step
//   Idle jobs: median and worst. Each queue size runs in a process of its
//   own.
// - Moves c1 -> c2 per second on the real daemons (vd_e2e::MoveGroup):
//   vdmovejob from c1n2, forwarded to c1n1 and sent to c2n2, timed until
//   the command has c2's confirmation; one at a time, and 16 at once.
//
// Measured, never asserted; the figures go to standard output.
//
//   move_bench [--home N,N,...] [--moves N]   (as root for the moves)
//   --moves 0 leaves the clusters out.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/queue_generator.h"
#include "schedd/lm_daemon.h"
#include "tests/e2e/move_group.h"
#include "tests/support/test_users.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/printer.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/remote_cmd_parms.h"
#include "vdapi/store/job_queue.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The home whose roads end here: the hand-over is counted, every answer
// and order dropped.
class BenchHome : public LmDaemon {
 public:
  BenchHome() : LmDaemon(1) {}
  void setSpool(const std::string& dir) { spool_ = dir.c_str(); }
  void answerMove(RemoteCmdParms*, int, int, const string&) override {}
  int sendToNegotiator(OutboundTransAction*) override { return 1; }
  int sendRemoteJobOut(ScheddJob*, const char*) override { return handOver(); }
  int forwardRemoteJobTo(ScheddJob*, VdMachine*, const char*) override { return handOver(); }
  int handOver() {
    ++handed;
    return 0;
  }
  std::atomic<int> handed{0};
};

// c1 (this machine, node1) whose outbound queue daemon for c2 is node2.
std::string writeConfig(const std::string& dir) {
  std::ofstream(dir + "/hosts") << "127.0.0.11 node1\n127.0.0.12 node2\n";
  std::ofstream(dir + "/Vandl_admin") << "c1: type = cluster\n    local = true\n    outbound_hosts = node2\n"
                                         "c2: type = cluster\n    inbound_hosts = node2\n";
  std::string path = dir + "/Vandl_config";
  std::ofstream(path) << "HOSTS_FILE = " << dir << "/hosts\nHOSTNAME = node1\nADMIN_FILE = " << dir
                      << "/Vandl_admin\nSPOOL = " << dir << "\n";
  return path;
}

const int kMoves = 200;

void homeMoves(int count) {
  char tmpl[] = "/tmp/vd_move_bench.XXXXXX";
  if (!mkdtemp(tmpl)) _exit(1);
  std::string dir = tmpl;
  if (config(writeConfig(dir).c_str(), 0) != 0) _exit(1);
  vd_bench::fillJobQueue(dir, count);
  BenchHome* d = new BenchHome();
  d->setSpool(dir);
  if (VdError* e = d->createReservationQueue()) _exit((delete e, 1));
  if (VdError* e = d->createJobQueue()) _exit((delete e, 1));
  d->readReservationQueue();
  d->readJobQueue();
  std::vector<double> ms;
  int step = std::max(1, count / kMoves);
  for (int n = 1; n <= count && static_cast<int>(ms.size()) < kMoves; n += step) {
    VdMoveJobParms request;
    request.jobId() = string("bench.example.org.") + string(n);
    request.clusterName() = "c2";
    auto* route = new RemoteCmdParms();
    route->origClusterName() = "c1";
    route->remoteClusterName() = "c2";
    route->origHostName() = "node1";
    route->setSocketPort(40000);
    route->returnNonce() = string("0123456789abcdef0123456789abcd") + string(n % 100);
    request.setRemoteCmdParms(route);
    Clock::time_point t = Clock::now();
    d->moveJob(request);
    ms.push_back(msSince(t));
  }
  std::sort(ms.begin(), ms.end());
  printf("the home's 143 beside %7d queued jobs: median %.2f ms, worst %.2f ms (%zu moves, %d handed over)\n", count,
         ms.empty() ? 0 : ms[ms.size() / 2], ms.empty() ? 0 : ms.back(), ms.size(), d->handed.load());
  fflush(stdout);
  d->queueDoor().closeJobQueue("bench");
  std::filesystem::remove_all(dir);
  _exit(0);
}

// `jobs` moves from c1n2, `concurrent` at a time: moves per second.
void movesPerSecond(int jobs, int concurrent) {
  vd_e2e::MoveGroup g;
  if (!g.why().empty()) {
    fprintf(stderr, "move_bench: %s\n", g.why().c_str());
    return;
  }
  std::vector<std::string> ids;
  for (int i = 0; i < jobs; ++i) {
    std::string why, id = g.submitIdle(2, &why);
    if (id.empty()) {
      fprintf(stderr, "move_bench: %s\n", why.c_str());
      return;
    }
    ids.push_back(id);
  }
  std::atomic<int> next{0}, failed{0};
  Clock::time_point t = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < concurrent; ++c) {
    threads.emplace_back([&] {
      for (int i = next++; i < jobs; i = next++) {
        if (g.move(2, ids[static_cast<size_t>(i)], 600).status != 0) ++failed;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  double secs = msSince(t) / 1000;
  printf("moves c1 -> c2, %d at a time: %d in %.1f s, %.2f moves/s (%d failed)\n", concurrent, jobs, secs,
         jobs / secs, failed.load());
  fflush(stdout);
}

std::vector<int> sizesOf(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p;) {
    out.push_back(atoi(p));
    const char* comma = strchr(p, ',');
    if (!comma) break;
    p = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes{2000, 100000};
  int moves = 32;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--home") == 0) sizes = sizesOf(argv[i + 1]);
    if (strcmp(argv[i], "--moves") == 0) moves = atoi(argv[i + 1]);
  }
  int rc = 0;
  for (int count : sizes) rc |= vd_bench::eachSizeInItsOwnProcess(count, count, 10, homeMoves);
  if (moves > 0) {
    movesPerSecond(moves, 1);
    movesPerSecond(moves * 2, 16);
  }
  return rc;
}
