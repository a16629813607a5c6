// vdpurgeschedd over many jobs through the real central manager. A test
// cluster of 250 machines (the most one holds): the real Vandl_negotiator
// on node1, node2 a fenced queue daemon played by this process, which
// hands the central manager N one-step jobs when it asks for them (the
// first 1,000 Running on ten machine daemons, as many as their slots hold,
// the others Idle) and never reports after that, so that node2 is Down; every machine from node3 up reports once as a
// machine daemon, and node3 to node12 are machine daemons played by this
// process, answering each purge order 0 (the step is unknown there, which
// removes it at once) and reading the file orders. Then vdpurgeschedd -h
// node2 runs, as root, with its output to /dev/null. For N = 10^3, 10^4,
// 10^5 it prints:
//   - the query-and-tree phase: from the tool's start to the first purge
//     order, with the central manager's processor time in it (its own
//     encoding of the answer) and the tool's;
//   - the time per step of the rest: from the first purge order to the
//     tool's end, over N, with the tool's and the central manager's
//     processor time per step in it;
//   - the tool's peak resident size.
// A fresh central manager for each N. Measured, never asserted.
//
//   purge_bench [largest]   (default 100000; run as root)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/scripted_queue_daemon.h"
#include "bench/vdq_launcher.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/scripted_send.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/node.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_list.h"
#include "vdapi/model/task.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

namespace {

const char kNegotiator[] = VD_TEST_BIN_DIR "/Vandl_negotiator";
constexpr int kMachines = 250;
constexpr int kFirstStartd = 3;
constexpr int kStartds = 10;  // node3 to node12 run the steps
constexpr int kRunning = 1000;  // 100 a machine daemon, of its 128 slots

using Clock = std::chrono::steady_clock;

std::string nodeName(int i) { return "node" + std::to_string(i); }

// When the Running steps were dispatched, set before the answer is
// encoded; their jobs were queued a minute before.
int dispatched = 0;

// Job node2.<number>, owned by vdtest1 or vdtest2, never mailed: its one
// step Running on a machine daemon of its own in turn up to kRunning, Idle
// after that.
Job* queuedJob(int number) {
  JobStep* s = nullptr;
  const bool running = number <= kRunning;
  Job* job = vd_bench::listedJob(number, running ? STATE_RUNNING : STATE_IDLE);
  job->setScheddHost("node2");
  job->setName(string(("node2." + std::to_string(number)).c_str()));
  job->submitHost() = "node2";
  job->setQueueTime(dispatched - 60);
  UiLink<JobStep>* cursor = nullptr;
  s = job->firstStep(cursor);
  s->setId(("node2." + std::to_string(number) + ".0").c_str());
  s->stepVars().jobClass() = "small";
  s->stepVars().setNotification(NOTIFY_NEVER);
  if (!running) return job;
  std::string on = nodeName(kFirstStartd + number % kStartds);
  if (auto* m = dynamic_cast<VdMachine*>(Machine::get_machine(on.c_str()))) {
    auto* st = new Status();
    st->state(Status::RUNNING);
    s->machineList().addMachine(m, st);
  }
  s->setDispatchTime(dispatched);
  s->setStartTime(dispatched);
  s->setDispatchCount(1);
  return job;
}

// Machine i reports itself once as a machine daemon does.
bool reportMachine(vd_test::TestCluster& cluster, int i) {
  if (!cluster.useAs(i).empty()) return false;
  std::string file = cluster.dir() + "/startd." + std::to_string(i);
  std::ofstream(file) << "Name = " << nodeName(i) << "\nStartdState = Idle\nCpus = 4\nmax_starters = 128\n"
                      << "run_class = small 128\n";
  vd_test::SendSpec spec;
  spec.host = "node1";
  spec.port = 9614;
  spec.code = vd::kCmdStartdUpdate;
  spec.word = 0x430000AA;
  vd_test::WireItem item;
  if (std::string why = vd_test::parseItem("machine:" + file, item); !why.empty()) {
    fprintf(stderr, "purge_bench: %s\n", why.c_str());
    return false;
  }
  spec.items.push_back(std::move(item));
  return vd_test::sendOnce(spec).outcome == "ok";
}

}  // namespace

int main(int argc, char** argv) {
  int largest = argc > 1 ? atoi(argv[1]) : 100000;
  if (std::string why = vd_test::ensureTestUsers(); !why.empty()) {
    fprintf(stderr, "purge_bench: needs root and the test users: %s\n", why.c_str());
    return 1;
  }
  vd_test::ClusterOptions o = vd_test::ClusterOptions::of(kMachines);
  o.machine_extra[2] = "    schedd_host = true\n    schedd_fenced = true\n";
  o.config_extra = "NEGOTIATOR_INTERVAL = 0\nCM_STARTUP_SETTLE = 1\nCLASS = small(128)\nVANDL_ADMIN = root\n"
                   "VANDL_USERID = root\n";
  o.admin_extra = "small: type = class\n";
  o.debug = "D_ALWAYS";
  vd_test::TestCluster cluster(o);
  if (!cluster.ok() || !cluster.useAs(1).empty()) {
    fprintf(stderr, "purge_bench: %s\n", cluster.why().c_str());
    return 1;
  }
  // Forked before anything large: the tool's peak is its own.
  vd_bench::VdqLauncher launcher;
  vd_bench::VdqLauncher purger(VD_TEST_BIN_DIR "/vdpurgeschedd");
  vd::installPeerAuthentication();

  // node2's queue daemon: its jobs for SendAllJobs, then silence.
  vd_bench::ScriptedQueueDaemon schedd(cluster.address(2));
  if (!schedd.start().empty()) return 1;

  // The machine daemons the steps run on: every purge order answered 0.
  std::atomic<long long> firstOrder{0};
  std::vector<std::unique_ptr<vd_test::ScriptedPeer>> startds;
  for (int i = kFirstStartd; i < kFirstStartd + kStartds; ++i) {
    startds.push_back(std::make_unique<vd_test::ScriptedPeer>(cluster.address(i)));
    startds.back()->on(vd::kCmdStartdPurge, [&firstOrder](vd_test::ScriptedRequest& r) {
      long long now = Clock::now().time_since_epoch().count();
      long long none = 0;
      firstOrder.compare_exchange_strong(none, now);
      r.stream.skiprecord();
      r.answerInt(0);
    });
    startds.back()->on(vd::kCmdRmStartdFiles, [](vd_test::ScriptedRequest& r) { r.stream.skiprecord(); });
    if (!startds.back()->start(9611).empty()) return 1;
  }

  const std::string listing = "/var/tmp/purge_bench_listing";
  for (int jobs = 1000; jobs <= largest; jobs *= 10) {
    if (!cluster.useAs(1).empty()) return 1;
    dispatched = static_cast<int>(time(nullptr));
    schedd.setJobs(jobs, queuedJob);
    int asked = schedd.served(vd::kCmdSendAllJobs);
    vd_test::ClusterProgram* cm = cluster.startDaemon(1, kNegotiator);
    if (cm == nullptr || !cluster.waitForPort(1, 9614).empty() ||
        !schedd.waitServed(vd::kCmdSendAllJobs, asked + 1, 60)) {
      fprintf(stderr, "purge_bench: the central manager did not ask for the jobs\n");
      return 1;
    }
    for (int i = kFirstStartd; i <= kMachines; ++i) {
      if (!reportMachine(cluster, i)) {
        fprintf(stderr, "purge_bench: node%d could not report\n", i);
        return 1;
      }
    }
    if (!cluster.useAs(1).empty()) return 1;
    long seen = vd_bench::waitListed(launcher, jobs, listing);
    if (seen != jobs) {
      fprintf(stderr, "purge_bench: the central manager lists %ld of %d jobs\n", seen, jobs);
      return 1;
    }

    firstOrder = 0;
    vd_bench::ProcessCpu cmBefore = vd_bench::processCpu(cm->pid());
    // Processor times when the first order comes: the central manager's
    // (its own part of the query phase: encoding the answer) and the
    // tool's.
    std::atomic<double> cmAtFirst{-1}, toolAtFirst{-1};
    std::atomic<pid_t> tool{0};
    Clock::time_point start = Clock::now();
    std::atomic<bool> done{false};
    std::thread sample([&] {
      while (!done.load()) {
        if (tool.load() == 0) {
          for (pid_t p : vd_test::processesOf(cluster.configFile(), "node1")) {
            if (vd_test::TestCluster::read("/proc/" + std::to_string(p) + "/comm") == "vdpurgeschedd\n") tool = p;
          }
        }
        if (firstOrder.load() != 0 && cmAtFirst.load() < 0) {
          cmAtFirst = vd_bench::processCpu(cm->pid()).self - cmBefore.self;
          if (tool.load() > 0) toolAtFirst = vd_bench::processCpu(tool.load()).self;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    vd_bench::VdqRun r = purger.run({"-h", "node2"}, "/dev/null");
    done = true;
    sample.join();
    double total = std::chrono::duration<double>(Clock::now() - start).count();
    double cmRest = vd_bench::processCpu(cm->pid()).self - cmBefore.self - cmAtFirst.load();
    long long first = firstOrder.load();
    double phase = first == 0 ? total
                              : std::chrono::duration<double>(Clock::time_point(Clock::duration(first)) - start).count();
    printf("%7d jobs: query and trees %.3f s (processor time: the central manager's %.3f s, the tool's %.3f s); "
           "the rest %.1f us per step (processor time per step: the tool's %.1f us, the central manager's %.1f us); "
           "the tool's peak %ld KiB (%.2f KiB per job)%s; load %s\n",
           jobs, phase, cmAtFirst.load(), toolAtFirst.load(), (total - phase) * 1e6 / jobs,
           (r.cpu - toolAtFirst.load()) * 1e6 / jobs, cmRest * 1e6 / jobs, r.peakKb,
           static_cast<double>(r.peakKb) / jobs, r.ok ? "" : " (the tool failed)",
           vd_test::TestCluster::read("/proc/loadavg").substr(0, 14).c_str());
    fflush(stdout);
    cm->stop(30);
  }
  for (auto& s : startds) s->stop();
  schedd.stop();
  return 0;
}
