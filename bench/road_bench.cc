// The whole road on one machine, measured on real programs under their
// master: a cluster of one machine (master, central manager, queue daemon,
// machine daemon with 8 slots), every daemon's timers at scale 1, trivial
// jobs owned by vdtest1 (/bin/true, notification never, output /dev/null).
//
// With the machine daemon started drained, submitter processes running as
// vdtest1 call vd_submit_xtnd in a loop; a job counts once it is
// acknowledged. It prints durable submissions per second for 1, 8 and 32
// submitters and for 8 vdsubmit processes, the rate over the last 1,000
// acknowledgements before 10^3, 10^4 and 10^5 queued jobs, the queue
// daemon's PSS per queued job, the standard vdq listing of every queued
// job (median of 5, once the central manager lists them all) and the
// queue after the queue daemon is killed with signal 9 and restarted. A
// second, fresh cluster runs 2,000 jobs from 8 submitters to their history
// records: jobs per second from the first submission to the moment the
// last record can be read. The same road is timed with a queue waiting:
// 1,000 ends after 2,000 jobs were queued behind the drained machine
// daemon, and 1,000 ends once the whole queue (10^5 jobs) is there, the
// second over the first showing whether the cost per job stays flat.
// Beside them, the store's durable stores per second on the spool's disk.
//
// The figures go to standard output and into the results file (default
// bench/results.md of the source tree), between the road's markers; the
// rest of the file is kept. Measured, never asserted.
//
//   road_bench [--queued N] [--road N] [--results FILE] [--debug CATEGORIES] [--logs DIR]
//              [--prestarted N]
//     (as root; --queued 0 runs only the road to the history and writes
//     nothing; --logs keeps each cluster's daemon logs, uncut, in DIR;
//     --prestarted sets the machine daemon's PRESTARTED_STARTERS; with
//     VD_TEST_ROOT set the clusters' folders are made there, not in /tmp)
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/road_marks.h"
#include "tests/e2e/road_cluster.h"
#include "tests/support/test_users.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/submit/submit.h"

namespace {

// The road measured with a queue waiting: this many jobs queued behind a
// drained machine daemon at about 10^3, and as many ends timed there and
// again at the full queue.
constexpr long kQueuedRoad = 2000;
constexpr long kQueuedEnds = 1000;

const char kJobFile[] =
    "# @ executable = /bin/true\n"
    "# @ class = small\n"
    "# @ notification = never\n"
    "# @ output = /dev/null\n"
    "# @ error = /dev/null\n"
    "# @ queue\n";

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Shared by the submitter processes: the claims, the acknowledgements and
// the moment of each (the monotonic clock is the same in every process).
struct Tally {
  std::atomic<long> claimed;
  std::atomic<long> acked;
  std::atomic<long> failed;
  long quota;
  double at[1];
};

class SharedTally {
 public:
  explicit SharedTally(long capacity) : bytes_(sizeof(Tally) + sizeof(double) * capacity), capacity_(capacity) {
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    t_ = p == MAP_FAILED ? nullptr : new (p) Tally();
  }
  ~SharedTally() {
    if (t_) munmap(t_, bytes_);
  }
  Tally* operator->() { return t_; }
  bool ok() const { return t_ != nullptr; }
  long capacity() const { return capacity_; }
  // Acknowledgements per second over the `n` that end with number `last`
  // (1-based); 0 when there were not that many.
  double rateBefore(long last, long n) const {
    if (n >= last) n = last - 1;
    if (last > t_->acked || n < 1) return 0;
    double span = t_->at[last - 1] - t_->at[last - n - 1];
    return span > 0 ? n / span : 0;
  }

 private:
  size_t bytes_;
  long capacity_;
  Tally* t_;
};

// A submitter's process: vdtest1, in the work folder, with machine 1's
// configuration; `body` runs there and its return is the exit status.
pid_t asSubmitter(vd_e2e::RoadCluster& road, const std::function<int()>& body) {
  const vd_test::TestUser& u = vd_test::testUser(0);
  pid_t pid = fork();
  if (pid != 0) return pid;
  int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 1);
  if (setgroups(0, nullptr) != 0 || setgid(u.gid) != 0 || setuid(u.uid) != 0) _exit(126);
  if (chdir(road.work().c_str()) != 0) _exit(126);
  setenv("VANDL_CONFIG", road.cluster().configFile().c_str(), 1);
  setenv("VANDL_HOSTNAME", road.cluster().name(1).c_str(), 1);
  setenv("HOME", road.work().c_str(), 1);
  setenv("USER", u.name.c_str(), 1);
  setenv("LOGNAME", u.name.c_str(), 1);
  setenv("VD_CLUSTER_LIST", "", 1);
  _exit(body());
}

// Submits through the library until the tally's quota is claimed.
int submitLoop(SharedTally& tally, const std::string& file) {
  while (tally->claimed.fetch_add(1) < tally->quota) {
    JobManagement* jm = nullptr;
    Job* job = nullptr;
    VdError* err = nullptr;
    int rc = vd_submit_xtnd(file.c_str(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
    delete err;
    delete jm;
    if (rc != 0) {
      tally->failed++;
      continue;
    }
    long n = tally->acked.fetch_add(1);
    if (n < tally.capacity()) tally->at[n] = now();
  }
  return 0;
}

// The same through the vdsubmit program, one process a job.
int vdsubmitLoop(SharedTally& tally, const std::string& file) {
  while (tally->claimed.fetch_add(1) < tally->quota) {
    pid_t pid = fork();
    if (pid == 0) {
      execl(VD_TEST_BIN_DIR "/vdsubmit", "vdsubmit", "-q", file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0)) {
      tally->failed++;
      continue;
    }
    long n = tally->acked.fetch_add(1);
    if (n < tally.capacity()) tally->at[n] = now();
  }
  return 0;
}

// `processes` submitters until `jobs` more are claimed; seconds taken.
double submit(vd_e2e::RoadCluster& road, SharedTally& tally, int processes, long jobs, bool viaProgram,
              const std::string& file) {
  tally->quota = tally->claimed + jobs;
  double t0 = now();
  std::vector<pid_t> kids;
  for (int i = 0; i < processes; ++i) {
    kids.push_back(asSubmitter(road, [&] { return viaProgram ? vdsubmitLoop(tally, file) : submitLoop(tally, file); }));
  }
  for (pid_t k : kids) waitpid(k, nullptr, 0);
  tally->claimed = tally->quota;
  return now() - t0;
}

// Job rows of a standard vdq listing.
long rowsOf(const std::string& listing, const std::string& host) {
  long n = 0;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) n += line.rfind(host + ".", 0) == 0;
  return n;
}

// Waits (bounded) until vdq lists at least `count` jobs; the last count
// seen. A submission whose answer was lost under load counts as failed
// although its job was stored, so the listing may hold a few more.
long waitListed(vd_e2e::RoadCluster& road, long count, double seconds) {
  double end = now() + seconds;
  long seen = -1;
  while (now() < end) {
    vd_test::CommandResult r = road.run(1, 0, "vdq", {}, 120);
    seen = rowsOf(r.out, road.cluster().name(1));
    if (seen >= count) return seen;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return seen;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Completed steps in machine 1's history.
long completedSteps(vd_e2e::RoadCluster& road) {
  return static_cast<long>(countOf(road.history(1), " Completed code 0 "));
}

// The debug categories of the daemons' logs (--debug), and where their
// logs are copied before a cluster ends (--logs; "" keeps none).
std::string g_debug = "D_ALWAYS";
std::string g_logs;
// PRESTARTED_STARTERS of the machine daemon (--prestarted; -1 keeps the
// default).
int g_prestarted = -1;

std::unique_ptr<vd_e2e::RoadCluster> quietRoad(const vd_e2e::RoadSpec& spec) {
  auto road = std::make_unique<vd_e2e::RoadCluster>(spec);
  if (road->why().empty()) {
    vd_test::ClusterOptions o = road->cluster().options();
    // The road marks (D_DEVELOPMENT) give the breakdown of each refill;
    // the logs are read whole, so no daemon's log is cut at its usual size.
    o.debug = g_debug + " D_DEVELOPMENT";
    for (const char* d : {"MASTER", "NEGOTIATOR", "SCHEDD", "STARTD", "STARTER"})
      o.config_extra += std::string("MAX_") + d + "_LOG = 1000000000\n";
    if (g_prestarted >= 0) o.config_extra += "PRESTARTED_STARTERS = " + std::to_string(g_prestarted) + "\n";
    road->cluster().rewrite(o);
  }
  return road;
}

void keepLogs(vd_e2e::RoadCluster& road, const std::string& phase) {
  if (g_logs.empty()) return;
  std::string to = g_logs + "/" + phase;
  std::filesystem::create_directories(to);
  std::filesystem::copy(road.cluster().logDir(1), to, std::filesystem::copy_options::recursive |
                                                          std::filesystem::copy_options::overwrite_existing);
}

// vdctl `verb` startd (drain, resume) as root on machine 1; true when it
// was sent.
bool startdOrder(vd_e2e::RoadCluster& road, const char* verb) {
  return road.run(1, -1, "vdctl", {verb, "startd"}, 60).status == 0;
}

// The road with a queue waiting behind a drained machine daemon: resumes
// it, waits (bounded) until `n` more steps completed and drains it again.
// The rate is taken from the first end seen to the last, so that it is
// the cost per job of the flowing road; the wait from the resume to the
// first end (the first cycle, and after a restart the central manager's
// new copy of the queue) is kept beside it.
struct Ends {
  long done = 0;      // steps ended after the resume
  double rate = 0;    // jobs/s from the first end seen to the last
  double first = -1;  // seconds from the resume to the first end seen
  vd_bench::Refills refills;  // the breakdown over the timed ends
};

double wallNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

Ends endsAfterResume(vd_e2e::RoadCluster& road, long n) {
  Ends e;
  long before = completedSteps(road), seen = before, firstSeen = -1;
  double t0 = now(), tFirst = 0, tLast = 0, wall0 = wallNow();
  if (startdOrder(road, "resume")) {
    while (now() < t0 + 1800 && seen < before + n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      seen = completedSteps(road);
      tLast = now();
      if (firstSeen < 0 && seen > before) {
        firstSeen = seen;
        tFirst = tLast;
      }
    }
  }
  double wall1 = wallNow();
  startdOrder(road, "drain");
  e.refills = vd_bench::readRefills(road.cluster().logDir(1), wall0, wall1);
  e.done = seen - before;
  if (firstSeen >= 0) {
    e.first = tFirst - t0;
    if (tLast > tFirst) e.rate = (seen - firstSeen) / (tLast - tFirst);
  }
  return e;
}

// What one row of the results table says.
struct Figure {
  std::string what;
  std::string measured;
  std::string goal;
  std::string beside;
};

std::string fixed(double v, int digits = 0) {
  char text[64];
  snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

std::string verdict(double v, double goal, bool atLeast) {
  bool met = atLeast ? v >= goal : v < goal;
  return met ? " (met)" : " (missed)";
}

std::string firstLine(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    if (fgets(buf, sizeof buf, p)) out = buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string machineText(const std::string& spool) {
  std::string cpu = firstLine("grep -m1 '^model name' /proc/cpuinfo | sed 's/.*: //'");
  std::string mem = firstLine("awk '/MemTotal/ {printf \"%.1f GiB\", $2/1048576}' /proc/meminfo");
  std::string fs = firstLine("df --output=source,fstype '" + spool + "' | tail -1 | tr -s ' '");
  std::string debian = firstLine("cat /etc/debian_version");
  utsname u{};
  uname(&u);
  std::ostringstream s;
  s << "- Machine: " << cpu << ", " << std::thread::hardware_concurrency() << " cores, " << mem << " memory\n"
    << "- Spool disk and file system: " << fs << "\n"
    << "- Kernel " << u.release << ", Debian " << debian << "\n"
    << "- Load before the run: " << firstLine("cut -d' ' -f1-3 /proc/loadavg") << "\n";
  return s.str();
}

// The machine daemon benchmark's steps per second (8 slots, 200 steps).
double startdRate() {
  std::string line = firstLine(VD_STARTD_BENCH " 200 2>/dev/null | tail -1");
  size_t colon = line.rfind(": ");
  return colon == std::string::npos ? 0 : atof(line.c_str() + colon + 2);
}

// The store's durable stores per second with 1 and 8 threads, in `dir`.
std::map<std::string, double> storeRates(const std::string& dir) {
  std::map<std::string, double> rates;
  std::string cmd = "VD_BENCH_DIR='" + dir + "' " VD_STORE_BENCH " --benchmark_filter=^BM_Store/ --benchmark_format=csv 2>/dev/null";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[1024];
    int column = -1;
    while (fgets(buf, sizeof buf, p)) {
      std::vector<std::string> cells;
      std::stringstream line(buf);
      std::string cell;
      while (std::getline(line, cell, ',')) cells.push_back(cell);
      if (column < 0) {
        for (size_t i = 0; i < cells.size(); ++i)
          if (cells[i] == "items_per_second") column = static_cast<int>(i);
        continue;
      }
      if (column < static_cast<int>(cells.size()) && !cells[0].empty()) {
        std::string name = cells[0];
        name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
        rates[name.find("threads:8") != std::string::npos ? "8" : "1"] = atof(cells[column].c_str());
      }
    }
    pclose(p);
  }
  return rates;
}

// The slots held while jobs waited, as a row of the results table.
Figure occupancyFigure(const vd_bench::Refills& r, long queued) {
  return {"Slots held with " + std::to_string(queued) + " queued (of 8)",
          r.count == 0 ? "not measured (no road marks)" : fixed(r.occupancy, 2) + verdict(r.occupancy, 7, true),
          ">= 7", "a slot is held from the machine daemon's JobStart to its final status; " +
                      std::to_string(r.count) + " refills"};
}

// The refill's hops at both queue sizes, as a markdown table ("" with no
// refill paired).
std::string breakdownTable(const vd_bench::Refills& a, long queuedA, const vd_bench::Refills& b, long queuedB) {
  if (a.count == 0 && b.count == 0) return "";
  std::ostringstream md;
  md << "A freed slot's refill, hop by hop (ms, median / 99th percentile, from each program's road marks):\n\n"
     << "| Hop | " << queuedA << " queued | " << queuedB << " queued |\n|---|---|---|\n";
  auto cell = [](const vd_bench::Refills& r, size_t i) {
    if (i >= r.hops.size() || r.hops[i].samples == 0) return std::string("-");
    return fixed(r.hops[i].median, 2) + " / " + fixed(r.hops[i].p99, 2);
  };
  size_t rows = std::max(a.hops.size(), b.hops.size());
  for (size_t i = 0; i < rows; ++i)
    md << "| " << (i < a.hops.size() ? a.hops[i].name : b.hops[i].name) << " | " << cell(a, i) << " | " << cell(b, i)
       << " |\n";
  auto gap = [](const vd_bench::Refills& r) {
    return r.report_gap.samples == 0 ? std::string("-")
                                     : fixed(r.report_gap.median, 2) + " / " + fixed(r.report_gap.p99, 2);
  };
  md << "| " << a.report_gap.name << " | " << gap(a) << " | " << gap(b) << " |\n";
  auto triggers = [](const vd_bench::Refills& r) {
    return std::to_string(r.by_final_report) + " / " + std::to_string(r.by_machine_report) + " / " +
           std::to_string(r.by_other);
  };
  md << "| cycles that refilled a slot, asked for by the final report / the machine's report / other | "
     << triggers(a) << " | " << triggers(b) << " |\n\n";
  return md.str();
}

void writeResults(const std::string& path, const std::string& section) {
  const std::string begin = "<!-- road_bench: begin -->", end = "<!-- road_bench: end -->";
  std::string old = vd_test::TempDir::read(path);
  size_t b = old.find(begin), e = old.find(end);
  std::string text;
  if (b != std::string::npos && e != std::string::npos && e > b) {
    text = old.substr(0, b) + begin + "\n" + section + end + old.substr(e + end.size());
  } else {
    text = old + (old.empty() ? "" : "\n") + begin + "\n" + section + end + "\n";
  }
  std::ofstream(path) << text;
}

}  // namespace

int main(int argc, char** argv) {
  long queuedGoal = 100000;
  long roadJobs = 2000;
  std::string results = VD_SOURCE_DIR "/bench/results.md";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--queued") == 0) queuedGoal = atol(argv[i + 1]);
    if (strcmp(argv[i], "--road") == 0) roadJobs = atol(argv[i + 1]);
    if (strcmp(argv[i], "--results") == 0) results = argv[i + 1];
    if (strcmp(argv[i], "--debug") == 0) g_debug = argv[i + 1];
    if (strcmp(argv[i], "--logs") == 0) g_logs = argv[i + 1];
    if (strcmp(argv[i], "--prestarted") == 0) g_prestarted = atoi(argv[i + 1]);
  }
  if (std::string why = vd_test::ensureTestUsers(); !why.empty()) {
    fprintf(stderr, "road_bench: needs root and the test users: %s\n", why.c_str());
    return 1;
  }
  std::vector<Figure> figures;
  std::string machine;
  const long kExtra = 1000 + 2000 + 800 + kQueuedRoad;
  SharedTally tally(queuedGoal + kExtra + roadJobs);
  if (!tally.ok()) return 1;

  vd_e2e::RoadSpec spec;
  spec.timer_scale = 1;

  // Submit to end: 8 submitters, a cluster that runs the jobs.
  double roadRate = 0;
  double queuedRoadRate = 0;
  vd_bench::Refills queuedRefills;
  {
    std::unique_ptr<vd_e2e::RoadCluster> made = quietRoad(spec);
    vd_e2e::RoadCluster& road = *made;
    if (!road.why().empty() || !road.start().empty()) {
      fprintf(stderr, "road_bench: the cluster did not start: %s\n", road.why().c_str());
      return 1;
    }
    machine = machineText(road.cluster().spoolDir(1));
    std::string file = road.write("job.cmd", kJobFile);
    double t0 = now();
    submit(road, tally, 8, roadJobs, false, file);
    long acked = tally->acked;
    double deadline = now() + 1800;
    long done = 0;
    while (now() < deadline && (done = completedSteps(road)) < acked)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double s = now() - t0;
    roadRate = done / s;
    printf("submit to end: %ld of %ld acknowledged jobs in their history in %.1f s, %.1f jobs/s\n", done, acked, s,
           roadRate);
    fflush(stdout);
    figures.push_back({"Submit to end, 8 submitters, " + std::to_string(roadJobs) + " jobs",
                       fixed(roadRate, 1) + " jobs/s" + verdict(roadRate, 80, true) +
                           (done < acked ? " (" + std::to_string(acked - done) + " did not end)" : ""),
                       ">= 80 jobs/s", "startd_bench, the machine daemon alone: " + fixed(startdRate(), 1) + " steps/s"});
    // The same road with each job submitted by its own vdsubmit process,
    // from 8 loops, as users submit.
    long doneBefore = completedSteps(road), ackedBefore = tally->acked;
    double tp0 = now();
    submit(road, tally, 8, roadJobs, true, file);
    long ackedProgram = tally->acked - ackedBefore, doneProgram = 0;
    deadline = now() + 1800;
    while (now() < deadline && (doneProgram = completedSteps(road) - doneBefore) < ackedProgram)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double sp = now() - tp0;
    double programRoadRate = doneProgram / sp;
    printf("submit to end through vdsubmit: %ld of %ld acknowledged jobs in their history in %.1f s, %.1f jobs/s\n",
           doneProgram, ackedProgram, sp, programRoadRate);
    fflush(stdout);
    figures.push_back({"Submit to end, 8 loops of vdsubmit processes, " + std::to_string(roadJobs) + " jobs",
                       fixed(programRoadRate, 1) + " jobs/s" +
                           (doneProgram < ackedProgram ? " (" + std::to_string(ackedProgram - doneProgram) +
                                                             " did not end)"
                                                       : ""),
                       "2.5 times the rate before", "over the in-process road above: " +
                           fixed(roadRate > 0 ? programRoadRate / roadRate : 0, 2)});
    // With kQueuedRoad jobs queued behind the drained machine daemon.
    Ends queued;
    if (startdOrder(road, "drain")) {
      submit(road, tally, 8, kQueuedRoad, false, file);
      queued = endsAfterResume(road, kQueuedEnds);
      queuedRoadRate = queued.rate;
      queuedRefills = queued.refills;
    }
    printf("the road with %ld queued: %ld ends, %.1f jobs/s from the first end on, the first %.1f s after the resume\n",
           kQueuedRoad, queued.done, queuedRoadRate, queued.first);
    printf("%s", vd_bench::refillText(queued.refills, "refills with " + std::to_string(kQueuedRoad) + " queued").c_str());
    fflush(stdout);
    figures.push_back({"Submit to end, " + std::to_string(kQueuedEnds) + " ends with " + std::to_string(kQueuedRoad) +
                           " queued",
                       fixed(queuedRoadRate, 1) + " jobs/s" + verdict(queuedRoadRate, 80, true), ">= 80 jobs/s",
                       "from the first end to the last; the first came " + fixed(queued.first, 1) +
                           " s after the machine daemon's resume"});
    figures.push_back(occupancyFigure(queued.refills, kQueuedRoad));
    keepLogs(road, "road");
  }
  if (queuedGoal <= 0) return 0;

  // Submissions with the machine daemon drained: the queue only grows.
  tally->claimed = 0;
  tally->acked = 0;
  tally->failed = 0;
  std::unique_ptr<vd_e2e::RoadCluster> made = quietRoad(spec);
  vd_e2e::RoadCluster& road = *made;
  if (!road.why().empty()) return 1;
  vd_test::TestCluster& c = road.cluster();
  if (std::string why = c.startMachine(1, {"start", "drained"}); !why.empty() ||
      !(why = c.waitReady({1}, {1}, 120)).empty()) {
    fprintf(stderr, "road_bench: the drained cluster did not start: %s\n", why.c_str());
    return 1;
  }
  std::string file = road.write("job.cmd", kJobFile);
  // One vdsubmit after another on the idle cluster: the time of each is
  // the gap between two acknowledgements.
  double oneSubmit = -1;
  {
    long from = tally->acked;
    submit(road, tally, 1, 21, true, file);
    std::vector<double> gaps;
    for (long i = from + 1; i < tally->acked && i < tally.capacity(); ++i) gaps.push_back(tally->at[i] - tally->at[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    if (!gaps.empty()) oneSubmit = 1000 * gaps[gaps.size() / 2];
    printf("one vdsubmit on the idle cluster: median %.1f ms of %zu\n", oneSubmit, gaps.size());
    fflush(stdout);
  }
  pid_t schedd = c.daemonPid(1, "Vandl_schedd");
  long pss0 = vd_bench::pssKb(schedd);
  std::map<long, long> pss;
  std::map<long, double> rateAt;
  double t32 = 0;
  long n32 = 0;
  for (long mark = 1000; mark <= queuedGoal; mark *= 10) {
    long want = mark - tally->acked;
    if (want <= 0) continue;
    t32 += submit(road, tally, 32, want, false, file);
    n32 += want;
    rateAt[mark] = tally.rateBefore(mark, 1000);
    pss[mark] = vd_bench::pssKb(schedd);
    printf("queued %ld: %.0f acknowledgements/s over the last 1,000; queue daemon PSS %ld KiB, %.2f KiB per job\n",
           mark, rateAt[mark], pss[mark], static_cast<double>(pss[mark] - pss0) / mark);
    fflush(stdout);
  }
  long queued = tally->acked;
  double rate32 = n32 / t32;
  double t1 = submit(road, tally, 1, 1000, false, file);
  double rate1 = (tally->acked - queued) / t1;
  long before8 = tally->acked;
  double t8 = submit(road, tally, 8, 2000, false, file);
  double rate8 = (tally->acked - before8) / t8;
  long beforeProgram = tally->acked;
  double tp = submit(road, tally, 8, 800, true, file);
  double rateProgram = (tally->acked - beforeProgram) / tp;
  printf("submissions/s: 1 submitter %.0f, 8 submitters %.0f, 32 submitters %.0f, 8 vdsubmit processes %.0f; %ld failed\n",
         rate1, rate8, rate32, rateProgram, tally->failed.load());
  fflush(stdout);
  long acked = tally->acked;

  // vdq once the central manager lists every job.
  long listed = waitListed(road, acked, 900);
  std::vector<double> vdq;
  for (int k = 0; k < 5 && listed >= acked; ++k) {
    double t = now();
    vd_test::CommandResult r = road.run(1, 0, "vdq", {}, 120);
    vdq.push_back(now() - t);
  }
  std::sort(vdq.begin(), vdq.end());
  double vdqMedian = vdq.empty() ? -1 : vdq[vdq.size() / 2];
  printf("vdq over %ld jobs: median %.3f s of %zu runs (it listed %ld)\n", acked, vdqMedian, vdq.size(), listed);
  fflush(stdout);

  // Signal 9 to the queue daemon; its master starts it again, and its
  // start-up banner follows the recovery of the queue.
  const std::string banner = "VANDL_SCHEDD STARTING UP";
  const std::string scheddLog = c.logFile(1, "SCHEDD");
  size_t banners = countOf(vd_test::TestCluster::read(scheddLog), banner);
  double tk = now();
  kill(c.daemonPid(1, "Vandl_schedd"), SIGKILL);
  double restarted = -1;
  while (now() < tk + 900) {
    if (countOf(vd_test::TestCluster::read(scheddLog), banner) > banners) {
      restarted = now() - tk;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string ready = c.waitReady({1}, {1}, 900);
  long after = waitListed(road, acked, 900);
  double relisted = now() - tk;
  printf("after signal 9: the queue daemon recovered in %.1f s, %ld of %ld acknowledged jobs listed after %.1f s\n",
         restarted, after, acked, relisted);
  fflush(stdout);

  // The road again, with the whole queue waiting.
  long fullQueue = tally->acked;
  Ends full = endsAfterResume(road, kQueuedEnds);
  double fullRoadRate = full.rate;
  printf("the road with %ld queued: %ld ends, %.1f jobs/s from the first end on, the first %.1f s after the resume\n",
         fullQueue, full.done, fullRoadRate, full.first);
  printf("%s", vd_bench::refillText(full.refills, "refills with " + std::to_string(fullQueue) + " queued").c_str());
  fflush(stdout);

  std::map<std::string, double> store = storeRates(c.spoolDir(1));
  printf("store: %.0f durable stores/s with 1 thread, %.0f with 8\n", store["1"], store["8"]);

  std::string storeText = store.empty() ? "store_bench not run" : "store_bench on the spool's disk: " +
                                                                     fixed(store["1"]) + " stores/s (1 thread), " +
                                                                     fixed(store["8"]) + " (8 threads)";
  figures.push_back({"Durable submissions, 32 submitters, 0 to " + std::to_string(queued) + " queued",
                     fixed(rate32) + " jobs/s" + verdict(rate32, 1200, true), ">= 1,200 jobs/s", storeText});
  figures.push_back({"Durable submissions, 1 submitter", fixed(rate1) + " jobs/s", "-", storeText});
  figures.push_back({"Durable submissions, 8 submitters", fixed(rate8) + " jobs/s", "-",
                     "8 vdsubmit processes: " + fixed(rateProgram) + " jobs/s (ratio " +
                         fixed(rateProgram > 0 ? rate8 / rateProgram : 0, 2) + ")"});
  double programShare = rate8 > 0 ? rateProgram / rate8 : 0;
  figures.push_back({"Durable submissions, 8 loops of vdsubmit processes, over 8 in-process submitters",
                     fixed(programShare, 2) + verdict(programShare, 0.8, true), ">= 0.8",
                     fixed(rateProgram) + " against " + fixed(rate8) + " jobs/s"});
  figures.push_back({"One vdsubmit on the idle cluster, exec to exit, median of 20",
                     oneSubmit < 0 ? "not measured" : fixed(oneSubmit, 1) + " ms" + verdict(oneSubmit, 5.0001, false),
                     "<= 5 ms", "-"});
  for (auto& [mark, r] : rateAt) {
    double first = rateAt.begin()->second;
    figures.push_back({"Rate over the last 1,000 before " + std::to_string(mark) + " queued", fixed(r) + " jobs/s",
                       "flat", "over the rate at 1000: " + fixed(first > 0 ? r / first : 0, 2)});
  }
  for (auto& [mark, p] : pss) {
    double per = 1024.0 * (p - pss0) / mark;
    figures.push_back({"Queue daemon PSS per queued job at " + std::to_string(mark), fixed(per) + " bytes" +
                           verdict(per, 4096, false), "< 4 KB", "PSS at 0: " + std::to_string(pss0) + " KiB"});
  }
  figures.push_back({"Submit to end, " + std::to_string(kQueuedEnds) + " ends with " + std::to_string(fullQueue) +
                         " queued",
                     fixed(fullRoadRate, 1) + " jobs/s" + verdict(fullRoadRate, 80, true), "flat",
                     "over the rate with " + std::to_string(kQueuedRoad) + " queued: " +
                         fixed(queuedRoadRate > 0 ? fullRoadRate / queuedRoadRate : 0, 2) + "; the first end " +
                         fixed(full.first, 1) + " s after the resume; " + storeText});
  figures.push_back(occupancyFigure(full.refills, fullQueue));
  figures.push_back({"vdq, standard listing of " + std::to_string(acked) + " jobs to /dev/null, median of 5",
                     vdqMedian < 0 ? "not run: the central manager listed " + std::to_string(listed)
                                   : fixed(vdqMedian, 3) + " s" +
                                         (acked >= 100000 ? verdict(vdqMedian, 1, false) : " (no verdict below 100,000)"),
                     "< 1 s", "-"});
  figures.push_back({"Queue after signal 9 to the queue daemon", std::to_string(after) + " of " +
                         std::to_string(acked) + " acknowledged jobs listed",
                     "all", "recovered in " + fixed(restarted, 1) + " s, listed after " + fixed(relisted, 1) + " s" +
                                (ready.empty() ? "" : " (not ready)")});

  keepLogs(road, "queue");
  time_t t = time(nullptr);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", gmtime(&t));
  std::ostringstream md;
  md << "## The road on one machine (road_bench)\n\n"
     << "- Date: " << date << ", commit " << firstLine("git -C " VD_SOURCE_DIR " rev-parse --short HEAD")
     << ", build " VD_BUILD_TYPE "\n"
     << machine << "\n"
     << "| Figure | Measured | Goal | Beside it |\n|---|---|---|---|\n";
  for (const Figure& f : figures) md << "| " << f.what << " | " << f.measured << " | " << f.goal << " | " << f.beside << " |\n";
  md << "\n" << breakdownTable(queuedRefills, kQueuedRoad, full.refills, fullQueue);
  writeResults(results, md.str());
  printf("written to %s\n", results.c_str());
  return 0;
}
