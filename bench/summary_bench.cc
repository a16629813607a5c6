// vdsummary over a deterministic history of many jobs (the generator of
// the summary tests: 50 users, 5 classes, 5 groups, 10 accounts, 16
// machines, queue dates over 400 days, one to three steps): the default
// report, -r all -d all and the long form -l, each to a file. Prints the
// median and worst wall time of the runs, vdsummary's median processor
// time and its peak, then checks every TOTAL row (and the long form's
// jobs, steps and processor time) against the generator's own sums.
// Measured, never asserted.
//
// Every append is synced, so the history is written once and kept, with
// its sums beside it, in the cache folder (VD_BENCH_CACHE, default
// /var/tmp/vandrel-bench) for later runs of the same size.
//
//   summary_bench [--jobs N] [--runs R]   (default 100000 and 5; run as root)
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/vdq_launcher.h"
#include "tests/support/history_generator.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cluster.h"

namespace {

// The generator's shape bumps this: a history cached by an older
// generator is not read as this one's.
constexpr int kGeneratorVersion = 1;

struct CachedHistory {
  std::string path;
  vd_test::HistoryTotals totals;
  bool ok = false;
};

bool readTotals(const std::string& file, vd_test::HistoryTotals& t) {
  std::ifstream in(file);
  return static_cast<bool>(in >> t.jobs >> t.steps >> t.ranSteps >> t.cpuMicroseconds);
}

// The history of `jobs` jobs from the cache, written there first when it
// is missing. The sums file is written last: a history without one is an
// interrupted write and is written again.
CachedHistory cachedHistory(int jobs) {
  CachedHistory h;
  const char* env = getenv("VD_BENCH_CACHE");
  const std::string dir = env != nullptr && *env != '\0' ? env : "/var/tmp/vandrel-bench";
  mkdir(dir.c_str(), 0755);
  const std::string base = dir + "/summary-" + std::to_string(jobs) + "-v" + std::to_string(kGeneratorVersion);
  h.path = base + ".history";
  const std::string sums = base + ".totals";
  if (readTotals(sums, h.totals)) {
    h.ok = true;
    return h;
  }
  remove(h.path.c_str());
  printf("writing %d jobs to %s (each append is synced) ...\n", jobs, h.path.c_str());
  fflush(stdout);
  vd_test::HistoryShape shape;
  shape.jobs = jobs;
  h.totals = vd_test::writeGeneratedHistory(h.path, shape);
  struct stat st{};
  if (stat(h.path.c_str(), &st) != 0 || st.st_size == 0) {
    fprintf(stderr, "summary_bench: the history %s was not written\n", h.path.c_str());
    return h;
  }
  std::ofstream out(sums);
  out << h.totals.jobs << ' ' << h.totals.steps << ' ' << h.totals.ranSteps << ' ' << h.totals.cpuMicroseconds
      << '\n';
  h.ok = static_cast<bool>(out);
  return h;
}

// "6328", "01:45:28" or "3+01:32:27" (days first) as seconds.
long long seconds(const std::string& field) {
  const size_t plus = field.find('+');
  long long total = 0;
  std::stringstream in(plus == std::string::npos ? field : field.substr(plus + 1));
  std::string part;
  while (std::getline(in, part, ':')) total = total * 60 + atoll(part.c_str());
  return plus == std::string::npos ? total : total + atoll(field.c_str()) * 86400;
}

// Checks every TOTAL row of the report in `file`: a job table's row is
// the jobs, their steps and their processor time; a step table's (the
// dispatch figures) starts with the steps that ran. Prints each mismatch;
// returns the rows checked, -1 on a mismatch.
int checkTotals(const std::string& file, const vd_test::HistoryTotals& t) {
  const long long cpu = (t.cpuMicroseconds + 500000) / 1000000;
  std::ifstream in(file);
  std::string line;
  int rows = 0;
  bool bad = false;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "TOTAL ") != 0) continue;
    std::stringstream words(line);
    std::vector<std::string> f;
    for (std::string w; words >> w;) f.push_back(w);
    ++rows;
    const bool jobRow = f.size() == 4 && atoi(f[1].c_str()) == t.jobs && atoi(f[2].c_str()) == t.steps &&
                        seconds(f[3]) == cpu;
    const bool stepRow = f.size() == 5 && atoi(f[1].c_str()) == t.ranSteps;
    if (!jobRow && !stepRow) {
      printf("  %s: \"%s\" is not %d jobs, %d steps, %lld s nor %d steps that ran\n", file.c_str(), line.c_str(),
             t.jobs, t.steps, cpu, t.ranSteps);
      bad = true;
    }
  }
  return bad ? -1 : rows;
}

// Checks the long form in `file`: a block per job, a block per step, and
// the steps' processor time (printed to the microsecond) adds up to the
// generator's. Prints a mismatch; returns the jobs met, -1 on a mismatch.
int checkLongForm(const std::string& file, const vd_test::HistoryTotals& t) {
  std::ifstream in(file);
  std::string line;
  int jobs = 0, steps = 0;
  long long cpu = 0;
  while (std::getline(in, line)) {
    if (line.compare(0, 4, "Job ") == 0) {
      ++jobs;
    } else if (line.compare(0, 7, "  Step ") == 0 && line.compare(0, 13, "  Step Count:") != 0) {
      ++steps;
    } else if (line.compare(0, 14, "    Step Cpu: ") == 0) {
      double user = 0, system = 0;
      if (sscanf(line.c_str() + 14, "%lf user, %lf system", &user, &system) == 2)
        cpu += llround(user * 1e6) + llround(system * 1e6);
    }
  }
  if (jobs == t.jobs && steps == t.steps && cpu == t.cpuMicroseconds) return jobs;
  printf("  %s: %d jobs, %d steps, %lld us of processor time, not %d, %d, %lld\n", file.c_str(), jobs, steps, cpu,
         t.jobs, t.steps, t.cpuMicroseconds);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = 100000, runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--jobs") == 0) {
      jobs = atoi(argv[i + 1]);
    } else if (strcmp(argv[i], "--runs") == 0) {
      runs = atoi(argv[i + 1]);
    } else {
      break;
    }
  }
  if (jobs <= 0 || runs <= 0 || argc % 2 == 0) {
    fprintf(stderr, "usage: summary_bench [--jobs N] [--runs R]\n");
    return 2;
  }

  // vdsummary reads its configuration (the cluster's, under UTC); the
  // launcher is forked after the environment is set, before the history.
  vd_test::ClusterOptions o = vd_test::ClusterOptions::of(1);
  o.config_extra = "VANDL_ADMIN = root\n";
  vd_test::TestCluster cluster(o);
  if (!cluster.ok()) {
    fprintf(stderr, "summary_bench: %s\n", cluster.why().c_str());
    return 1;
  }
  setenv("VANDL_CONFIG", cluster.configFile().c_str(), 1);
  setenv("VANDL_HOSTNAME", cluster.name(1).c_str(), 1);
  setenv("TZ", "UTC", 1);
  vd_bench::VdqLauncher launcher(VD_TEST_BIN_DIR "/vdsummary");

  CachedHistory h = cachedHistory(jobs);
  if (!h.ok) return 1;
  struct stat st{};
  stat(h.path.c_str(), &st);
  printf("history %s: %d jobs, %d steps, %.1f MiB (%.0f bytes per job); load %s\n", h.path.c_str(), h.totals.jobs,
         h.totals.steps, static_cast<double>(st.st_size) / (1 << 20), static_cast<double>(st.st_size) / jobs,
         vd_test::TestCluster::read("/proc/loadavg").substr(0, 14).c_str());
  fflush(stdout);

  vd_test::TempDir out;
  struct Report {
    const char* what;
    std::vector<std::string> args;
    std::string file;
    bool longForm;
  };
  const std::vector<Report> reports = {
      {"default", {h.path}, out.file("default.out"), false},
      {"-r all -d all", {"-r", "all", "-d", "all", h.path}, out.file("all.out"), false},
      {"-l", {"-l", h.path}, out.file("long.out"), true},
  };
  bool ok = true;
  for (const Report& r : reports) {
    vd_bench::reportVdq(launcher, r.what, jobs, r.args, r.file.c_str(), runs);
    std::string verdict;
    if (r.longForm) {
      int met = checkLongForm(r.file, h.totals);
      verdict = met > 0 ? "its jobs, steps and processor time are the generator's" : "differs from the generator";
      ok = ok && met > 0;
    } else {
      int rows = checkTotals(r.file, h.totals);
      verdict = rows > 0 ? std::to_string(rows) + " TOTAL rows match the generator's sums"
                         : rows == 0 ? "no TOTAL row" : "TOTAL rows differ from the generator's sums";
      ok = ok && rows > 0;
    }
    printf("  %s: %s\n", r.what, verdict.c_str());
  }
  printf("load %s\n", vd_test::TestCluster::read("/proc/loadavg").substr(0, 14).c_str());
  return ok ? 0 : 1;
}
