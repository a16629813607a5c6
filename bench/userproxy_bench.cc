// The user proxy's cost as the queue daemon pays it, measured, never
// asserted:
//   1. a "-rw" of one 1 GiB file and of 1,000 files of 4 KiB through
//      UserProxyProcess as vdtest1, beside cp of the same on the same disk;
//   2. one proxy run (start, identity, a "-d" of one file) from a process
//      of a queue daemon's size: empty, and holding 10^5 queued jobs. Each
//      staged job pays it at its arrival, its end and its removal.
// Run by hand as root (the test users are made when missing), in a folder
// on the disk to measure: VD_TEST_ROOT, else /tmp. Arguments: the size of
// the large file in MiB (1024) and the queued jobs (100000).
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "schedd/user_proxy_process.h"
#include "tests/support/reaper.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/printer.h"
#include "vdapi/model/cluster_file.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/proc/process_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

const vd_test::TestUser* g_owner = nullptr;

void own(const std::string& path) {
  if (chown(path.c_str(), g_owner->uid, g_owner->gid) != 0) perror(path.c_str());
}

void writeFile(const std::string& path, long long bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20, 'u');
  const long long size = static_cast<long long>(block.size());
  for (long long left = bytes; left > 0; left -= size) {
    f.write(block.data(), static_cast<std::streamsize>(std::min(left, size)));
  }
  f.close();
  own(path);
}

LmJob* ownersJob() {
  LmJob* j = new LmJob();
  Credential* c = new Credential();
  c->setIdentity(g_owner->name.c_str(), g_owner->uid, g_owner->name.c_str(), g_owner->gid);
  j->setCredential(c);
  return j;
}

// One copy in of `pairs` through a new proxy; its seconds, -1 on failure.
double copyIn(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::unique_ptr<LmJob> job(ownersJob());
  for (auto& p : pairs) Job::addClusterFile(job->clusterInputFiles(), p.first.c_str(), p.second.c_str());
  string error;
  UserProxyProcess* proxy = new UserProxyProcess("-rw", job.get(), error);
  proxy->get_ref("bench");
  Clock::time_point start = Clock::now();
  int rc = proxy->copyInputFiles(1);
  double took = secondsSince(start);
  proxy->rel_ref("bench");
  if (rc != 0) fprintf(stderr, "the copy failed: %s\n", error.c_str());
  return rc == 0 ? took : -1;
}

double cp(const std::string& args) {
  Clock::time_point start = Clock::now();
  int rc = system(("cp " + args).c_str());
  return rc == 0 ? secondsSince(start) : -1;
}

// One "-d" of one file through a new proxy; its seconds.
double oneDeletion(const std::string& path) {
  writeFile(path, 16);
  std::unique_ptr<LmJob> job(ownersJob());
  Job::addClusterFile(job->clusterInputFiles(), (path + ".src").c_str(), path.c_str());
  job->setStagingFlags(STAGING_INPUT_COPIED);
  string error;
  UserProxyProcess* proxy = new UserProxyProcess("-d", job.get(), error);
  proxy->get_ref("bench");
  Clock::time_point start = Clock::now();
  int rc = proxy->deleteFiles();
  double took = secondsSince(start);
  proxy->rel_ref("bench");
  if (rc != 0) fprintf(stderr, "the deletion failed: %s\n", error.c_str());
  return took;
}

void runs(const char* what, const std::string& dir, int n) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) t.push_back(oneDeletion(dir + "/gone"));
  std::sort(t.begin(), t.end());
  printf("one proxy run (start, identity, -d of one file), %s, %ld KiB resident: median %.1f ms, best %.1f ms "
         "(%d runs)\n",
         what, vd_bench::residentKb(), 1000 * t[t.size() / 2], 1000 * t[0], n);
}

}  // namespace

int main(int argc, char** argv) {
  long long bigMiB = argc > 1 ? atoll(argv[1]) : 1024;
  int jobs = argc > 2 ? atoi(argv[2]) : 100000;
  std::string why = vd_test::ensureTestUsers();
  if (!why.empty()) {
    fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  g_owner = &vd_test::testUser(0);
  Printer::setDefPrinter(nullptr);
  ProcessQueuedInterrupt::initStatics();
  vd_test::ReaperThread reaper;
  vd_test::TempDir dir;
  vd_test::copyForAnyUser(VD_USERPROXY_PROGRAM, dir.file("bin"));
  std::string config = dir.write("Vandl_config",
                                 "HOSTS_FILE = " + dir.write("hosts", "127.0.0.11 node1\n") +
                                     "\nHOSTNAME = node1\nBIN = " + dir.file("bin") + "\nSTREAM_TIMEOUT = 600\n");
  setenv("VANDL_CONFIG", config.c_str(), 1);
  if (::config(config.c_str(), 0) != 0) {
    fprintf(stderr, "cannot read %s\n", config.c_str());
    return 1;
  }
  std::string work = dir.file("work");
  mkdir(work.c_str(), 0755);
  own(work);
  for (const char* d : {"/stage", "/cp"}) {
    mkdir((work + d).c_str(), 0755);
    own(work + d);
  }

  writeFile(work + "/big", bigMiB << 20);
  sync();
  double proxyBig = copyIn({{work + "/big", work + "/stage/big"}});
  sync();
  double cpBig = cp(work + "/big " + work + "/cp/big");
  printf("-rw of one file of %lld MiB: proxy %.2f s (%.0f MiB/s), cp %.2f s (%.0f MiB/s)\n", bigMiB, proxyBig,
         bigMiB / proxyBig, cpBig, bigMiB / cpBig);
  unlink((work + "/big").c_str());
  unlink((work + "/stage/big").c_str());
  unlink((work + "/cp/big").c_str());

  std::vector<std::pair<std::string, std::string>> small;
  mkdir((work + "/small").c_str(), 0755);
  own(work + "/small");
  for (int i = 0; i < 1000; ++i) {
    std::string name = "/f" + std::to_string(i);
    writeFile(work + "/small" + name, 4096);
    small.push_back({work + "/small" + name, work + "/stage" + name});
  }
  sync();
  double proxySmall = copyIn(small);
  sync();
  double cpSmall = cp(work + "/small/* " + work + "/cp/");
  printf("-rw of 1000 files of 4 KiB: proxy %.3f s (%.2f ms a file), cp %.3f s\n", proxySmall, proxySmall,
         cpSmall);

  runs("from an empty process", work, 30);
  std::vector<std::unique_ptr<Job>> held;
  for (int n = 1; n <= jobs; ++n) held.emplace_back(vd_bench::oneStepJob(n, "small", "(Arch == \"x86_64\")"));
  std::string label = "holding " + std::to_string(jobs) + " queued jobs";
  runs(label.c_str(), work, 30);
  return 0;
}
