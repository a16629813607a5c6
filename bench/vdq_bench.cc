// vdq over many queued jobs, from process start to exit: the real vdq
// program against a scripted central manager that replays the answer the
// central manager's own encoder made once from a job table of N one-step
// jobs (owners vdtest1 and vdtest2, three classes, Idle, Running, Held and
// Deferred steps). For N = 10^3, 10^4, 10^5 it prints the median and worst
// of ten standard listings to /dev/null and to a file, the answer's bytes,
// vdq's peak resident memory and the time per job; then vdq -l and vdq -x
// over the largest queue, -x against a scripted queue daemon that replays
// the whole jobs. Measured, never asserted.
//
//   vdq_bench [largest [runs [standard]]]   (default 100000 and 10; run as
//   root; "standard" leaves out -l and -x, for profiling)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/vdq_launcher.h"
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
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

namespace {

constexpr int kAnswerWord = vd::routeWord(vd::kWriterCentralManager, vd::kDestQueryClient, vd::kCmdQuery);
const int kStates[] = {STATE_IDLE, STATE_IDLE, STATE_RUNNING, STATE_HOLD, STATE_DEFERRED};

Job* makeJob(int number) { return vd_bench::listedJob(number, kStates[number % 5]); }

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
  vd_bench::CollectedAnswer bytes(kAnswerWord);
  std::shared_lock<std::shared_mutex> share(cm::model().lock);
  cm::encodeJobAnswer(sel, fields.empty() ? nullptr : &wanted, 121, bytes);
  return g_answers[fields] = std::move(bytes.bytes);
}

// The queue daemon's answer for -x: every job whole, encoded once under
// the queue daemon's answer word (vdq asks with no field list there).
constexpr int kScheddAnswerWord = vd::routeWord(vd::kWriterQueueDaemon, vd::kDestQueryClient, vd::kCmdQuery);
constexpr int kMachineAnswerWord = vd::routeWord(vd::kWriterCentralManager, vd::kDestQueryClient, vd::kCmdQueryMachines);
std::vector<std::vector<char>> g_scheddAnswer;

const std::vector<std::vector<char>>& scheddAnswer() {
  std::lock_guard<std::mutex> g(g_cacheLock);
  if (!g_scheddAnswer.empty()) return g_scheddAnswer;
  vd_bench::ChunkedAnswer answer(kScheddAnswerWord);
  cm::JobSelection all;
  all.flags = 1;
  std::shared_lock<std::shared_mutex> share(cm::model().lock);
  for (cm::SelectedJob& s : cm::selectJobs(cm::model().jobs, all)) {
    Element* e = s.job;
    if (!answer.add(e)) break;
  }
  g_scheddAnswer = answer.take();
  return g_scheddAnswer;
}

}  // namespace

int main(int argc, char** argv) {
  int largest = argc > 1 ? atoi(argv[1]) : 100000;
  int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 10;
  bool standardOnly = argc > 3 && std::string(argv[3]) == "standard";
  std::unique_ptr<vd_test::TestCluster> made = vd_bench::vdqBenchCluster("vdq_bench");
  if (!made) return 1;
  vd_test::TestCluster& cluster = *made;
  vd_bench::VdqLauncher launcher;
  vd::installPeerAuthentication();
  vd_test::ScriptedPeer cmPeer(cluster.address(1));
  cmPeer.on(vd::kCmdQuery, [](vd_test::ScriptedRequest& r) {
    QueryParms* q = cm::readQueryParms(r.stream, "bench query");
    if (q == nullptr) return;
    const std::vector<char>& bytes = answerFor(*q);
    vd::freeElement(q);
    vd_bench::sendChunks(r.stream, kAnswerWord, {&bytes});
  });
  // vdq -x asks the central manager for the machines, then the queue
  // daemon of each machine whose queue daemon is not Down: node1 here.
  std::string scheddHost = cluster.name(1);
  cmPeer.on(vd::kCmdQueryMachines, [&scheddHost](vd_test::ScriptedRequest& r) {
    vd::freeElement(cm::readQueryParms(r.stream, "bench machine query"));
    r.stream.encode();
    r.stream.setRouteWord(kMachineAnswerWord);
    Element* m = new VdMachine(string(scheddHost.c_str()));
    r.stream.route(m);
    vd::freeElement(m);
    vd::sendEndingInteger(r.stream);
  });
  if (!cmPeer.start(9614).empty()) return 1;
  vd_test::ScriptedPeer scheddPeer(cluster.address(1));
  scheddPeer.on(vd::kCmdQuery, [](vd_test::ScriptedRequest& r) {
    vd::freeElement(cm::readQueryParms(r.stream, "bench queue daemon query"));
    std::vector<const std::vector<char>*> chunks;
    for (const std::vector<char>& p : scheddAnswer()) chunks.push_back(&p);
    vd_bench::sendChunks(r.stream, kScheddAnswerWord, chunks);
  });
  if (!scheddPeer.start(9605).empty()) return 1;
  // Outside the cluster folder, so that the last listing can be read after
  // the run.
  std::string file = "/var/tmp/vdq_bench_listing";
  for (int jobs = 1000; jobs <= largest; jobs *= 10) {
    {
      std::unique_lock<std::shared_mutex> g(cm::model().lock);
      cm::model().jobs.clear();
      for (int i = 0; i < jobs; ++i) cm::model().jobs.insert(makeJob(i + 1), cm::now());
    }
    {
      std::lock_guard<std::mutex> g(g_cacheLock);
      g_answers.clear();
      g_scheddAnswer.clear();
    }
    vd_bench::VdqRun first = launcher.run({}, "/dev/null");
    size_t bytes = 0;
    {
      std::lock_guard<std::mutex> g(g_cacheLock);
      for (auto& [fields, b] : g_answers) bytes = b.size();
    }
    printf("%7d jobs: the standard listing's answer is %zu bytes, %.0f per job%s\n", jobs, bytes,
           static_cast<double>(bytes) / jobs, first.ok ? "" : " (vdq failed)");
    vd_bench::reportVdq(launcher, "standard, to /dev/null", jobs, {}, "/dev/null", runs);
    vd_bench::reportVdq(launcher, "standard, to a file", jobs, {}, file.c_str(), runs);
    if (jobs * 10 > largest && !standardOnly) {
      vd_bench::reportVdq(launcher, "-l, to /dev/null", jobs, {"-l"}, "/dev/null", 3);
      scheddAnswer();  // encoded before the clock runs, as the standard answer is by the first run
      vd_bench::reportVdq(launcher, "-x, to /dev/null", jobs, {"-x"}, "/dev/null", 3);
      vd_bench::reportVdq(launcher, "-x, to a file", jobs, {"-x"}, file.c_str(), 1);
    }
  }
  scheddPeer.stop();
  cmPeer.stop();
  return 0;
}
