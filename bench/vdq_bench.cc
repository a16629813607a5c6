// vdq over many queued jobs, from process start to exit: the real vdq
// program against a scripted central manager that replays the answer the
// central manager's own encoder made once from a job table of N one-step
// jobs (owners vdtest1 and vdtest2, three classes, Idle, Running, Held and
// Deferred steps). For N = 10^3, 10^4, 10^5 it prints the median and worst
// of ten standard listings to /dev/null and to a file, the answer's bytes,
// vdq's peak resident memory and the time per job; then vdq -l and vdq -x
// over the largest queue. Measured, never asserted.
//
//   vdq_bench [largest]   (default 100000; run as root)
#include <fcntl.h>
#include <rpc/xdr.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "negotiator/cm_model.h"
#include "negotiator/cm_transactions.h"
#include "negotiator/job_query.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/step.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

namespace {

constexpr int kAnswerWord = vd::routeWord(vd::kWriterCentralManager, vd::kDestQueryClient, vd::kCmdQuery);
const char* const kClasses[] = {"short", "long", "small"};
const int kStates[] = {STATE_IDLE, STATE_IDLE, STATE_RUNNING, STATE_HOLD, STATE_DEFERRED};

Job* makeJob(int number) {
  const vd_test::TestUser& owner = vd_test::testUser(number % 2);
  JobStep* s = nullptr;
  Job* job = vd_bench::oneStepJob(number, kClasses[number % 3], "(Arch == \"x86_64\")", &s);
  job->setQueueTime(1700000000 + number);
  auto* cred = new Credential();
  cred->setIdentity(string(owner.name.c_str()), owner.uid, string(owner.name.c_str()), owner.gid);
  job->setCredential(cred);
  s->setState(kStates[number % 5]);
  return job;
}

// The encoded answers, one per field list asked for, made once.
std::mutex g_cacheLock;
std::map<std::vector<int>, std::vector<char>> g_answers;

const std::vector<char>& answerFor(QueryParms& q) {
  std::vector<int> fields;
  for (int i = 0; i < q.requestedFields().size(); ++i) fields.push_back(q.requestedFields()[i]);
  std::lock_guard<std::mutex> g(g_cacheLock);
  auto it = g_answers.find(fields);
  if (it != g_answers.end()) return it->second;
  cm::JobSelection sel(q);
  Vector<int> wanted(0, 32);
  for (int f : fields) wanted.insert(f);
  std::vector<char> bytes;
  std::shared_lock<std::shared_mutex> share(cm::model().lock);
  cm::JobAnswer a = cm::encodeJobAnswer(sel, fields.empty() ? nullptr : &wanted, 121);
  for (auto& p : a.pieces) bytes.insert(bytes.end(), p->bytes().begin(), p->bytes().end());
  return g_answers[fields] = std::move(bytes);
}

struct Run {
  double seconds = 0;
  long peakKb = 0;
  bool ok = false;
};

Run runVdq(vd_test::TestCluster& c, const std::vector<std::string>& args, const char* out) {
  Run r;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    setenv("VANDL_CONFIG", c.configFile().c_str(), 1);
    setenv("VANDL_HOSTNAME", c.name(1).c_str(), 1);
    std::vector<char*> argv = {const_cast<char*>("vdq")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VD_TEST_BIN_DIR "/vdq", argv.data());
    _exit(127);
  }
  int st = 0;
  rusage use{};
  wait4(pid, &st, 0, &use);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peakKb = use.ru_maxrss;
  r.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  return r;
}

void report(const char* what, int jobs, vd_test::TestCluster& c, const std::vector<std::string>& args,
            const char* out, int runs) {
  std::vector<double> times;
  long peak = 0;
  bool ok = true;
  for (int k = 0; k < runs; ++k) {
    Run r = runVdq(c, args, out);
    times.push_back(r.seconds);
    peak = std::max(peak, r.peakKb);
    ok = ok && r.ok;
  }
  std::sort(times.begin(), times.end());
  double median = times[times.size() / 2];
  printf("%7d jobs, %-24s median %.3f s, worst %.3f s of %d, %.2f us per job, peak %ld KiB%s\n", jobs, what, median,
         times.back(), runs, 1e6 * median / jobs, peak, ok ? "" : " (vdq failed)");
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int largest = argc > 1 ? atoi(argv[1]) : 100000;
  if (std::string why = vd_test::ensureTestUsers(); !why.empty()) {
    fprintf(stderr, "vdq_bench: needs root and the test users: %s\n", why.c_str());
    return 1;
  }
  vd_test::ClusterOptions o = vd_test::ClusterOptions::of(2);
  o.machine_extra[1] = "    schedd_host = true\n";
  o.debug = "D_ALWAYS";
  vd_test::TestCluster cluster(o);
  if (!cluster.ok() || !cluster.useAs(1).empty()) {
    fprintf(stderr, "vdq_bench: %s\n", cluster.why().c_str());
    return 1;
  }
  vd::installPeerAuthentication();
  vd_test::ScriptedPeer cmPeer(cluster.address(1));
  cmPeer.on(vd::kCmdQuery, [](vd_test::ScriptedRequest& r) {
    QueryParms* q = cm::readQueryParms(r.stream, "bench query");
    if (q == nullptr) return;
    const std::vector<char>& bytes = answerFor(*q);
    vd::freeElement(q);
    r.stream.encode();
    r.stream.setRouteWord(kAnswerWord);
    if (!bytes.empty() && !xdr_opaque(r.stream.xdrs(), const_cast<char*>(bytes.data()), static_cast<u_int>(bytes.size())))
      return;
    vd::sendEndingInteger(r.stream);
  });
  if (!cmPeer.start(9614).empty()) return 1;
  std::string file = cluster.dir() + "/listing";
  for (int jobs = 1000; jobs <= largest; jobs *= 10) {
    {
      std::unique_lock<std::shared_mutex> g(cm::model().lock);
      cm::model().jobs.clear();
      for (int i = 0; i < jobs; ++i) cm::model().jobs.insert(makeJob(i + 1), cm::now());
    }
    {
      std::lock_guard<std::mutex> g(g_cacheLock);
      g_answers.clear();
    }
    Run first = runVdq(cluster, {}, "/dev/null");
    size_t bytes = 0;
    {
      std::lock_guard<std::mutex> g(g_cacheLock);
      for (auto& [fields, b] : g_answers) bytes = b.size();
    }
    printf("%7d jobs: the standard listing's answer is %zu bytes, %.0f per job%s\n", jobs, bytes,
           static_cast<double>(bytes) / jobs, first.ok ? "" : " (vdq failed)");
    report("standard, to /dev/null", jobs, cluster, {}, "/dev/null", 10);
    report("standard, to a file", jobs, cluster, {}, file.c_str(), 10);
    if (jobs * 10 > largest) {
      report("-l, to /dev/null", jobs, cluster, {"-l"}, "/dev/null", 3);
      report("-x, to /dev/null", jobs, cluster, {"-x"}, "/dev/null", 3);
    }
  }
  cmPeer.stop();
  return 0;
}
