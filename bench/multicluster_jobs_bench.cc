// Jobs handed from one cluster to another, on the real daemons under their
// masters (vd_e2e::RoadGroup): c1 {c1n1 the central manager and the queue
// daemon inbound and outbound for c2}, c2 {c2n1 the central manager, c2n2
// the inbound and outbound queue daemon}; c2's mapper maps vdtest1 to
// vdtest2. No machine daemons: every job stays Idle where it lands, so
// only the hand-over is timed.
//
// - Jobs handed from c1 to c2 per second: 8 submitters (vdtest1 on c1n1)
//   each run vdsubmit -X c2 one job after another, a trivial job without
//   cluster files, until N jobs were confirmed by c2; beside the same N
//   jobs submitted to c1n1 itself. The difference is the road: the store
//   to send, the target, the receiver's store with its receipt, the final
//   acknowledgement and the removal at the sender.
// - One cluster input file of S MiB through both user proxies: the
//   vdsubmit time of a job naming it, less the time of the same job
//   without it; beside `cp` of the same file on the same disk.
//
// Measured, never asserted; the figures go to standard output.
//
//   multicluster_jobs_bench [--jobs N] [--size MIB]   (as root; defaults 400 and 1024)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "commands/tests/command_run.h"
#include "tests/e2e/road_group.h"
#include "tests/support/test_users.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSubmitters = 8;

vd_e2e::RoadGroupMember member(int machines) {
  vd_e2e::RoadGroupMember m;
  m.cluster.machines = machines;
  m.cluster.inbound = {machines};
  m.cluster.outbound = {machines};
  m.cluster.options.debug = "D_ALWAYS";
  m.cluster.options.config_extra = "REMOTE_CMD_TIMEOUT = 1800\n";
  m.road.startds = {};
  m.road.schedds = {machines};
  m.road.debug = "D_ALWAYS";
  return m;
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// vdsubmit `args` as vdtest1 on c1n1, in c1's work folder.
vd_test::CommandResult submit(vd_e2e::RoadGroup& g, const std::vector<std::string>& args) {
  const vd_test::TestUser& u = vd_test::testUser(0);
  vd_test::CommandSpec s;
  s.args = args;
  s.cwd = g.road(1).work();
  s.uid = u.uid;
  s.gid = u.gid;
  s.env = {"HOME=" + g.road(1).work(), "USER=" + u.name, "LOGNAME=" + u.name};
  return vd_test::runCommand(g.cluster(1), 1, VD_TEST_BIN_DIR "/vdsubmit", s, 1800);
}

// `jobs` jobs of `file` by kSubmitters submitters, `cluster` their -X
// ("" for none): the seconds taken and how many were confirmed.
double submitAll(vd_e2e::RoadGroup& g, int jobs, const std::string& cluster, const std::string& file, int* confirmed) {
  std::atomic<int> next{0}, ok{0};
  std::vector<std::thread> threads;
  Clock::time_point start = Clock::now();
  for (int t = 0; t < kSubmitters; ++t) {
    threads.emplace_back([&] {
      while (next++ < jobs) {
        std::vector<std::string> args;
        if (!cluster.empty()) args = {"-X", cluster};
        args.push_back(file);
        if (submit(g, args).status == 0) ok++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  *confirmed = ok;
  return seconds(start);
}

// Writes `mib` MiB of varied bytes to `path`, readable by everyone.
bool writeFile(const std::string& path, int mib) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::vector<char> block(1 << 20);
  bool whole = true;
  for (int i = 0; i < mib && whole; ++i) {
    for (size_t k = 0; k < block.size(); k += 64) block[k] = static_cast<char>(i + k);
    whole = write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  }
  whole = fsync(fd) == 0 && whole;
  close(fd);
  return whole;
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = 400, mib = 1024;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--jobs") == 0) jobs = atoi(argv[++i]);
    if (strcmp(argv[i], "--size") == 0) mib = atoi(argv[++i]);
  }
  if (!vd_test::ensureTestUsers().empty()) return 1;
  vd_e2e::RoadGroupMember c1 = member(1), c2 = member(2);
  c2.cluster.user_mapper = true;
  vd_e2e::RoadGroup g({c1, c2});
  if (!g.why().empty()) {
    fprintf(stderr, "multicluster_jobs_bench: %s\n", g.why().c_str());
    return 1;
  }
  g.group().mapUser(2, vd_test::testUser(0).name, vd_test::testUser(1).name + "\\n");
  if (std::string why = g.start(); !why.empty()) {
    fprintf(stderr, "multicluster_jobs_bench: the clusters did not start: %s\n", why.c_str());
    return 1;
  }
  vd_e2e::RoadCluster& road = g.road(1);
  const std::string w = road.work();
  road.write("job.cmd", "# @ executable = /bin/true\n# @ output = /dev/null\n# @ error = /dev/null\n"
                        "# @ class = small\n# @ queue\n");

  int local = 0, remote = 0;
  double localSeconds = submitAll(g, jobs, "", "job.cmd", &local);
  double remoteSeconds = submitAll(g, jobs, "c2", "job.cmd", &remote);
  printf("%d jobs by %d submitters, submitted locally at c1n1: %.2f s, %.1f jobs/s (%d confirmed)\n", jobs,
         kSubmitters, localSeconds, local / localSeconds, local);
  printf("%d jobs by %d submitters, handed from c1 to c2: %.2f s, %.1f jobs/s (%d confirmed)\n", jobs, kSubmitters,
         remoteSeconds, remote / remoteSeconds, remote);

  // One cluster input file through both proxies.
  std::string big = w + "/big.dat", copy = w + "/big.copy";
  mkdir((w + "/c2").c_str(), 0777);
  chmod((w + "/c2").c_str(), 0777);
  if (!writeFile(big, mib)) {
    fprintf(stderr, "multicluster_jobs_bench: cannot write %s\n", big.c_str());
    return 1;
  }
  road.write("big.cmd", "# @ executable = /bin/true\n# @ output = /dev/null\n# @ error = /dev/null\n"
                        "# @ class = small\n# @ cluster_input_file = " + big + ", " + w + "/c2/big.dat\n# @ queue\n");
  Clock::time_point start = Clock::now();
  vd_test::CommandResult plain = submit(g, {"-X", "c2", "job.cmd"});
  double plainSeconds = seconds(start);
  start = Clock::now();
  vd_test::CommandResult withFile = submit(g, {"-X", "c2", "big.cmd"});
  double fileSeconds = seconds(start);
  struct stat st = {};
  bool arrived = stat((w + "/c2/big.dat").c_str(), &st) == 0 && st.st_size == static_cast<off_t>(mib) << 20;
  start = Clock::now();
  int cp = system(("cp '" + big + "' '" + copy + "' && sync '" + copy + "'").c_str());
  double cpSeconds = seconds(start);
  double transfer = fileSeconds - plainSeconds;
  printf("one %d MiB cluster input file through both proxies: %.2f s beyond the same job without it "
         "(%.2f s against %.2f s; %s, %s), %.1f MiB/s\n",
         mib, transfer, fileSeconds, plainSeconds, withFile.status == 0 && plain.status == 0 ? "confirmed" : "NOT confirmed",
         arrived ? "arrived whole" : "NOT arrived whole", transfer > 0 ? mib / transfer : 0.0);
  printf("cp of the same file on the same disk: %.2f s%s, %.1f MiB/s\n", cpSeconds, cp == 0 ? "" : " (failed)",
         mib / cpSeconds);
  unlink(big.c_str());
  unlink(copy.c_str());
  unlink((w + "/c2/big.dat").c_str());
  return 0;
}
