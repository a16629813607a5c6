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
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/buffer_stream.h"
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

// The queue daemon's answer for -x: every job whole, encoded once under
// the queue daemon's answer word (vdq asks with no field list there), in
// pieces of a few MiB as the daemons encode a large answer (one memory
// stream stops growing at the record bound).
constexpr int kScheddAnswerWord = vd::routeWord(vd::kWriterQueueDaemon, vd::kDestQueryClient, vd::kCmdQuery);
constexpr int kMachineAnswerWord = vd::routeWord(vd::kWriterCentralManager, vd::kDestQueryClient, vd::kCmdQueryMachines);
std::vector<std::vector<char>> g_scheddAnswer;

const std::vector<std::vector<char>>& scheddAnswer() {
  std::lock_guard<std::mutex> g(g_cacheLock);
  if (!g_scheddAnswer.empty()) return g_scheddAnswer;
  datum unused{nullptr, 0};
  std::unique_ptr<VdBufferStream> piece;
  cm::JobSelection all;
  all.flags = 1;
  std::shared_lock<std::shared_mutex> share(cm::model().lock);
  for (cm::SelectedJob& s : cm::selectJobs(cm::model().jobs, all)) {
    if (!piece || piece->bytes().size() >= (8u << 20)) {
      if (piece) g_scheddAnswer.push_back(piece->bytes());
      piece = std::make_unique<VdBufferStream>(&unused);
      piece->setRouteWord(kScheddAnswerWord);
    }
    Element* e = s.job;
    if (!piece->route(e)) break;
  }
  if (piece) g_scheddAnswer.push_back(piece->bytes());
  return g_scheddAnswer;
}

void sendAnswer(vd_test::ScriptedRequest& r, int word, const std::vector<const std::vector<char>*>& pieces) {
  r.stream.encode();
  r.stream.setRouteWord(word);
  for (const std::vector<char>* bytes : pieces) {
    if (!bytes->empty() &&
        !xdr_opaque(r.stream.xdrs(), const_cast<char*>(bytes->data()), static_cast<u_int>(bytes->size())))
      return;
  }
  vd::sendEndingInteger(r.stream);
}

struct Run {
  double seconds = 0;
  double cpu = 0;  // vdq's user and system time
  long peakKb = 0;
  bool ok = false;
};

// Starts vdq with `args`, standard output to `out`, and waits for it.
Run spawnVdq(const std::vector<std::string>& args, const std::string& out) {
  Run r;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    // VDQ_BENCH_WRAPPER (a program and its arguments, split at blanks)
    // runs vdq under a profiler.
    std::vector<std::string> words;
    if (const char* w = getenv("VDQ_BENCH_WRAPPER")) {
      std::string text = w;
      for (size_t at = 0; at < text.size();) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end + 1;
      }
    }
    words.push_back(VD_TEST_BIN_DIR "/vdq");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  rusage use{};
  wait4(pid, &st, 0, &use);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peakKb = use.ru_maxrss;
  r.cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
          static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) * 1e-6;
  r.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  return r;
}

// vdq is started by a small process forked before the job table is
// filled: the kernel keeps a process's highest resident size across exec,
// so a vdq forked from this process would report the table's pages as its
// own. Requests go down one pipe as lines (the output file, then the
// arguments, separated by tabs); each Run comes back up the other.
class Launcher {
 public:
  Launcher() {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      serve(down[0], up[1]);
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    to_ = down[1];
    from_ = up[0];
  }
  ~Launcher() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (from_ >= 0) close(from_);
  }
  Run run(const std::vector<std::string>& args, const std::string& out) {
    Run r;
    std::string line = out;
    for (const std::string& a : args) line += "\t" + a;
    line += "\n";
    if (to_ < 0 || write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return r;
    if (read(from_, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) return Run{};
    return r;
  }

 private:
  static void serve(int in, int out) {
    std::string pending;
    char buf[4096];
    for (;;) {
      size_t nl;
      while ((nl = pending.find('\n')) == std::string::npos) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n <= 0) return;
        pending.append(buf, static_cast<size_t>(n));
      }
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      std::vector<std::string> words;
      for (size_t at = 0;;) {
        size_t tab = line.find('\t', at);
        words.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
      }
      Run r = spawnVdq(std::vector<std::string>(words.begin() + 1, words.end()), words[0]);
      if (write(out, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) return;
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

Launcher* g_launcher = nullptr;

Run runVdq(const std::vector<std::string>& args, const char* out) { return g_launcher->run(args, out); }

void report(const char* what, int jobs, const std::vector<std::string>& args, const char* out, int runs) {
  std::vector<double> times, cpus;
  long peak = 0;
  bool ok = true;
  for (int k = 0; k < runs; ++k) {
    Run r = runVdq(args, out);
    times.push_back(r.seconds);
    cpus.push_back(r.cpu);
    peak = std::max(peak, r.peakKb);
    ok = ok && r.ok;
  }
  std::sort(times.begin(), times.end());
  std::sort(cpus.begin(), cpus.end());
  double median = times[times.size() / 2];
  // The processor time beside the wall time: on a loaded machine the
  // difference is the wait for a processor.
  printf("%7d jobs, %-24s median %.3f s, worst %.3f s of %d, %.2f us per job, vdq's processor time median %.3f s, "
         "peak %ld KiB%s\n",
         jobs, what, median, times.back(), runs, 1e6 * median / jobs, cpus[cpus.size() / 2], peak,
         ok ? "" : " (vdq failed)");
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int largest = argc > 1 ? atoi(argv[1]) : 100000;
  int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 10;
  bool standardOnly = argc > 3 && std::string(argv[3]) == "standard";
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
  setenv("VANDL_CONFIG", cluster.configFile().c_str(), 1);
  setenv("VANDL_HOSTNAME", cluster.name(1).c_str(), 1);
  Launcher launcher;
  g_launcher = &launcher;
  vd::installPeerAuthentication();
  vd_test::ScriptedPeer cmPeer(cluster.address(1));
  cmPeer.on(vd::kCmdQuery, [](vd_test::ScriptedRequest& r) {
    QueryParms* q = cm::readQueryParms(r.stream, "bench query");
    if (q == nullptr) return;
    const std::vector<char>& bytes = answerFor(*q);
    vd::freeElement(q);
    sendAnswer(r, kAnswerWord, {&bytes});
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
    std::vector<const std::vector<char>*> pieces;
    for (const std::vector<char>& p : scheddAnswer()) pieces.push_back(&p);
    sendAnswer(r, kScheddAnswerWord, pieces);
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
    Run first = runVdq({}, "/dev/null");
    size_t bytes = 0;
    {
      std::lock_guard<std::mutex> g(g_cacheLock);
      for (auto& [fields, b] : g_answers) bytes = b.size();
    }
    printf("%7d jobs: the standard listing's answer is %zu bytes, %.0f per job%s\n", jobs, bytes,
           static_cast<double>(bytes) / jobs, first.ok ? "" : " (vdq failed)");
    report("standard, to /dev/null", jobs, {}, "/dev/null", runs);
    report("standard, to a file", jobs, {}, file.c_str(), runs);
    if (jobs * 10 > largest && !standardOnly) {
      report("-l, to /dev/null", jobs, {"-l"}, "/dev/null", 3);
      scheddAnswer();  // encoded before the clock runs, as the standard answer is by the first run
      report("-x, to /dev/null", jobs, {"-x"}, "/dev/null", 3);
      report("-x, to a file", jobs, {"-x"}, file.c_str(), 1);
    }
  }
  scheddPeer.stop();
  cmPeer.stop();
  return 0;
}
