// Durable job arrivals per second at a real Vandl_schedd: P submitter
// processes (the arrival tests' raw client, each submitting its share in
// turn) against the daemon on node2 of a test cluster, the central manager
// a scripted peer answering JobArrived 7, with Q jobs already queued.
// Prints arrivals per second, the daemon's resident memory per queued job
// and, from the second queue size on, the growth per queued job between
// two sizes; measured, never asserted.
//
//   arrival_bench [jobs-per-submitter [queued...]]
//     (default 50, and queues of 1000 and 100000; run as root; the
//     cluster's folder goes under VD_BENCH_DIR, default /var/tmp)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_cluster.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/step.h"
#include "vdapi/store/job_queue.h"

namespace {

// Stores jobs from..to of node2 with one Idle step and its executable, on
// many threads at once so the store's group commit batches them.
void prequeue(const std::string& spool, int from, int to) {
  Job::_allocFcn = LmJob::createLmJob;
  JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600);
  q.setCluster(to);
  std::atomic<int> next{from};
  std::vector<std::thread> threads;
  for (int t = 0; t < 64; ++t) {
    threads.emplace_back([&] {
      for (int n; (n = next.fetch_add(1)) <= to;) {
        LmJob j;
        vd_bench::fillStoredJob(j, "node2", n, "/bin/true");
        q.store(j, 1);
        char name[64];
        snprintf(name, sizeof name, "/job%06d.ickpt.0", n);
        std::ofstream(spool + name) << "x";
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  int each = argc > 1 ? atoi(argv[1]) : 50;
  std::vector<int> queues;
  for (int i = 2; i < argc; ++i) queues.push_back(atoi(argv[i]));
  if (queues.empty()) queues = {1000, 100000};

  vd_test::ClusterOptions o = vd_test::ClusterOptions::of(2);
  o.machine_extra[2] = "    schedd_host = true\n";
  o.config_extra = "STREAM_TIMEOUT = 30\nCONNECT_TIMEOUT = 10\n";
  // The log of a daemon in service: with D_FULLDEBUG each arrival also
  // reads the queue file's sizes before and after its store.
  o.debug = "D_ALWAYS";
  // A run towards 10^5 queued jobs outlasts the clearing of stale folders
  // in /tmp: the cluster goes under VD_BENCH_DIR, default /var/tmp.
  const char* parent = getenv("VD_BENCH_DIR");
  setenv("VD_TEST_ROOT", parent ? parent : "/var/tmp", 1);
  vd_test::TestCluster cluster(o);
  if (!cluster.ok() || cluster.useAs(2) != "") {
    fprintf(stderr, "no cluster: %s\n", cluster.why().c_str());
    return 1;
  }
  vd::installPeerAuthentication();
  vd_test::ScriptedPeer cm(cluster.address(1));
  for (int code : {22, 24}) cm.on(code, [](vd_test::ScriptedRequest&) {});
  cm.on(7, [](vd_test::ScriptedRequest& r) {
    Element* e = nullptr;
    while (vd::receiveListElement(r.stream, e) == 1) vd::freeElement(e);
    r.stream.skiprecord();
    r.answerInt(1);
  });
  if (cm.start(9614) != "") return 1;

  int queued = 0;
  long lastRss = -1;
  int lastQueued = 0;
  for (int target : queues) {
    prequeue(cluster.spoolDir(2), queued + 1, target);
    queued = target;
    vd_test::ClusterProgram* d = cluster.startDaemon(2, VD_SCHEDD_PROGRAM);
    if (!d || cluster.waitForLog(2, "SCHEDD", "VANDL_SCHEDD STARTING UP", 3600) != "" ||
        cluster.waitForPort(2, 9605) != "") {
      fprintf(stderr, "the daemon did not start\n");
      return 1;
    }
    long rss = vd_bench::residentKbOf(d->pid());
    printf("queued %d: daemon resident %ld KiB, %.2f KiB per queued job\n", queued, rss,
           static_cast<double>(rss) / queued);
    // What a queued job costs, without the daemon's own fixed part: the
    // growth of the resident size between two queue sizes.
    if (lastRss >= 0 && queued > lastQueued) {
      printf("  from %d to %d queued jobs: %.2f KiB more per queued job\n", lastQueued, queued,
             static_cast<double>(rss - lastRss) / (queued - lastQueued));
    }
    lastRss = rss;
    lastQueued = queued;
    for (int submitters : {8, 32, 64}) {
      auto t0 = std::chrono::steady_clock::now();
      std::vector<pid_t> kids;
      for (int i = 0; i < submitters; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
          int devnull = open("/dev/null", O_WRONLY);
          dup2(devnull, 1);
          std::string n = std::to_string(each);
          execl(VD_ARRIVAL_CLIENT, "arrival_client", "node2", "plain", n.c_str(), static_cast<char*>(nullptr));
          _exit(127);
        }
        kids.push_back(pid);
      }
      int failed = 0;
      for (pid_t k : kids) {
        int st = 0;
        waitpid(k, &st, 0);
        failed += !(WIFEXITED(st) && WEXITSTATUS(st) == 0);
      }
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      int jobs = submitters * each;
      printf("  %2d submitters: %d jobs in %.2f s, %.0f durable arrivals/s%s\n", submitters, jobs, s, jobs / s,
             failed ? " (some submitters failed)" : "");
      fflush(stdout);
      queued += jobs;
    }
    d->signal(SIGTERM);
    d->waitExit(600);
  }
  return 0;
}
