// The cluster-metric exit under a burst of metric jobs, on the real
// daemons under their masters (vd_e2e::RoadGroup): c1 {c1n1 the central
// manager and the queue daemon inbound and outbound for c2, CLUSTER_METRIC
// set}, c2 {c2n1 the central manager, c2n2 the inbound and outbound queue
// daemon}; c2's mapper maps vdtest1 to vdtest2. No machine daemons: every
// job stays Idle in c2, as only the decision is timed.
//
// 8 submitters (vdtest1 on c1n1) each run vdsubmit -X any one job after
// another until N jobs were submitted. The exit is trivial: it names c2
// and notes its own start and end in a file.
// - Decisions per second: the exit's answers taken at c1n1 ("metric
//   returned cluster" in its log), from the first submission's start
//   until the log holds the last one.
// - The most exits running at once, from the exit's own notes (the queue
//   daemon runs at most LmDaemon::kMetricExitsAtOnce).
//
// Measured, never asserted; the figures go to standard output.
//
//   metric_bench [--jobs N]   (as root; default 1000)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/tests/command_run.h"
#include "tests/e2e/road_group.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSubmitters = 8;
const char kDecision[] = "metricProcess: metric returned cluster ";

vd_e2e::RoadGroupMember member(int machines, const std::string& debug, const std::string& extra) {
  vd_e2e::RoadGroupMember m;
  m.cluster.machines = machines;
  m.cluster.inbound = {machines};
  m.cluster.outbound = {machines};
  m.cluster.options.debug = debug;
  // One log for the whole run: the decisions are counted in it.
  m.cluster.options.config_extra = "REMOTE_CMD_TIMEOUT = 1800\nMAX_SCHEDD_LOG = 2000000000\n" + extra;
  m.road.startds = {};
  m.road.schedds = {machines};
  m.road.debug = debug;
  return m;
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// vdsubmit -X any `file` as vdtest1 on c1n1, in c1's work folder.
vd_test::CommandResult submit(vd_e2e::RoadGroup& g, const std::string& file) {
  const vd_test::TestUser& u = vd_test::testUser(0);
  vd_test::CommandSpec s;
  s.args = {"-X", "any", file};
  s.cwd = g.road(1).work();
  s.uid = u.uid;
  s.gid = u.gid;
  s.env = {"HOME=" + g.road(1).work(), "USER=" + u.name, "LOGNAME=" + u.name};
  return vd_test::runCommand(g.cluster(1), 1, VD_TEST_BIN_DIR "/vdsubmit", s, 1800);
}

// Counts the decision lines of a growing log, reading only what was added.
class DecisionCounter {
 public:
  explicit DecisionCounter(std::string path) : path_(std::move(path)) {}
  int count() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return count_;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written: read it again next time
      offset_ += line.size() + 1;
      if (line.find(kDecision) != std::string::npos) ++count_;
    }
    return count_;
  }

 private:
  std::string path_;
  size_t offset_ = 0;
  int count_ = 0;
};

// The most exits running at once, from their "s <ns>" and "e <ns>" notes;
// `starts` and `ends` get how many of each there were.
int mostAtOnce(const std::string& spans, int* starts, int* ends) {
  std::vector<std::pair<long long, int>> events;  // (time, +1 start / -1 end)
  std::istringstream in(spans);
  std::string kind;
  long long ns = 0;
  *starts = *ends = 0;
  while (in >> kind >> ns) {
    bool start = kind == "s";
    ++*(start ? starts : ends);
    events.emplace_back(ns, start ? 1 : -1);
  }
  // At one instant an end goes before a start: the two did not overlap.
  std::sort(events.begin(), events.end());
  int running = 0, most = 0;
  for (const auto& e : events) most = std::max(most, running += e.second);
  return most;
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = 1000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--jobs") == 0) jobs = atoi(argv[++i]);
  }
  if (!vd_test::ensureTestUsers().empty()) return 1;
  vd_test::TempDir exitDir;
  chmod(exitDir.path().c_str(), 0777);
  const std::string spans = exitDir.path() + "/spans", script = exitDir.path() + "/metric";
  std::ofstream(script) << "#!/bin/sh\necho \"s $(date +%s%N)\" >> " << spans << "\necho c2\necho \"e $(date +%s%N)\" >> "
                        << spans << "\n";
  chmod(script.c_str(), 0755);

  vd_e2e::RoadGroupMember c1 = member(1, "D_ALWAYS D_MUSTER", "CLUSTER_METRIC = " + script + "\n");
  vd_e2e::RoadGroupMember c2 = member(2, "D_ALWAYS", "");
  c2.cluster.user_mapper = true;
  vd_e2e::RoadGroup g({c1, c2});
  if (!g.why().empty()) {
    fprintf(stderr, "metric_bench: %s\n", g.why().c_str());
    return 1;
  }
  g.group().mapUser(2, vd_test::testUser(0).name, vd_test::testUser(1).name + "\\n");
  if (std::string why = g.start(); !why.empty()) {
    fprintf(stderr, "metric_bench: the clusters did not start: %s\n", why.c_str());
    return 1;
  }
  g.road(1).write("job.cmd", "# @ executable = /bin/true\n# @ output = /dev/null\n# @ error = /dev/null\n"
                             "# @ class = small\n# @ queue\n");
  DecisionCounter decisions(g.cluster(1).logFile(1, "SCHEDD"));
  const int before = decisions.count();

  std::atomic<int> next{0}, confirmed{0}, finished{0};
  std::vector<std::thread> threads;
  Clock::time_point start = Clock::now();
  for (int t = 0; t < kSubmitters; ++t) {
    threads.emplace_back([&] {
      while (next++ < jobs) {
        if (submit(g, "job.cmd").status == 0) confirmed++;
      }
      finished++;
    });
  }
  // Every job decided: its answer logged. vdsubmit waits for the job's
  // fate, so once every submitter ended nothing more is to come (a job
  // refused before its exit answered is then missing from the count).
  double decidedSeconds = -1;
  int decided = 0;
  vd_test::waitUntil(
      [&] {
        bool last = finished == kSubmitters;
        decided = decisions.count() - before;
        if (decided >= jobs) decidedSeconds = seconds(start);
        return decided >= jobs || last;
      },
      3600);
  for (std::thread& t : threads) t.join();
  double submittedSeconds = seconds(start);
  decided = decisions.count() - before;
  bool allDecided = decided >= jobs;
  if (decidedSeconds < 0) decidedSeconds = submittedSeconds;

  int starts = 0, ends = 0;
  int most = mostAtOnce(vd_test::TempDir::read(spans), &starts, &ends);
  printf("%d metric jobs by %d submitters: %d decided at c1n1 in %.2f s, %.1f decisions/s%s\n", jobs, kSubmitters,
         decided, decidedSeconds, decided / decidedSeconds, allDecided ? "" : " (NOT all decided)");
  printf("the most exits running at once: %d (%d starts, %d ends noted)\n", most, starts, ends);
  printf("every vdsubmit ended after %.2f s: %d confirmed by c2\n", submittedSeconds, confirmed.load());
  return allDecided ? 0 : 1;
}
