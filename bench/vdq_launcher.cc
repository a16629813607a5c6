/*
 * Runs a command many times from a small helper process and reports its times, and builds and
 * sends the encoded answers that scripted peers replay. VdqLauncher::run writes one request line
 * into a pipe; serve, in the forked child, reads it, has spawnVdq start the command, and sends the
 * VdqRun back through a second pipe. reportVdq and waitListed sit on top of run. The launcher's
 * child inherits the environment, so vdqBenchCluster has to come before the launcher is made.
 */
#include "bench/vdq_launcher.h"

#include <fcntl.h>
#include <grp.h>
#include <rpc/xdr.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_support.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/net/vd_stream.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"

namespace vd_bench {

namespace {

// Starts `program` with `args`, standard output to `out`, and waits for it.
VdqRun spawnVdq(const std::string& program, const std::vector<std::string>& args, const std::string& out) {
  VdqRun r;
  // The clock starts before the fork, so the wall time includes process creation and exec as well
  // as the command itself.
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A listing that cannot go to its file fails the run rather than fill
    // the benchmark's own output.
    if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
    // VDQ_BENCH_WRAPPER (a program and its arguments, split at blanks)
    // runs vdq under a profiler.
    std::vector<std::string> words;
    if (const char* w = getenv("VDQ_BENCH_WRAPPER")) {
      std::string text = w;
      for (size_t at = 0; at < text.size();) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        // Runs of blanks give no empty words: "a  b" becomes "a" and "b".
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end + 1;
      }
    }
    words.push_back(program);
    // The pointers go into the strings of `words`, so that vector must be complete here; a later
    // push_back could move them.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when exec fails. _exit leaves the stdio buffers copied by fork unflushed, so
    // nothing is printed twice.
    _exit(127);
  }
  int st = 0;
  // wait4 gives the usage of this one child, where getrusage(RUSAGE_CHILDREN) would mix in the
  // earlier runs. Linux counts ru_maxrss in KiB.
  rusage use{};
  wait4(pid, &st, 0, &use);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peakKb = use.ru_maxrss;
  r.cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
          static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) * 1e-6;
  r.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  return r;
}

// The launching process: requests come down one pipe as lines (the output
// file, then the arguments, separated by tabs); each VdqRun goes back up
// the other.
void serve(const std::string& program, int in, int out) {
  // Holds what was read past the last newline, since a read may end inside a line or carry more
  // than one.
  std::string pending;
  char buf[4096];
  for (;;) {
    size_t nl;
    while ((nl = pending.find('\n')) == std::string::npos) {
      ssize_t n = read(in, buf, sizeof buf);
      // End of file, when the launcher closes its end, or a read error ends the service.
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
    }
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    std::vector<std::string> words;
    // "/dev/null\t-x" gives the words "/dev/null" and "-x"; a line without a tab gives the output
    // file alone and no arguments.
    for (size_t at = 0;;) {
      size_t tab = line.find('\t', at);
      words.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    VdqRun r = spawnVdq(program, std::vector<std::string>(words.begin() + 1, words.end()), words[0]);
    if (write(out, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) return;
  }
}

const char* const kClasses[] = {"short", "long", "small"};

}  // namespace

// Job 7, for example, gets test user 1, class "long" (7 % 3 = 1) and queue time 1700000007.
Job* listedJob(int number, int state, const char* host) {
  const vd_test::TestUser& owner = vd_test::testUser(number % 2);
  JobStep* s = nullptr;
  Job* job = oneStepJob(number, kClasses[number % 3], "(Arch == \"x86_64\")", &s, host);
  job->setQueueTime(1700000000 + number);
  auto* cred = new Credential();
  cred->setIdentity(string(owner.name.c_str()), owner.uid, string(owner.name.c_str()), owner.gid);
  job->setCredential(cred);
  s->setState(state);
  return job;
}

long listedSteps(const std::string& file) {
  std::string text = vd_test::TestCluster::read(file);
  size_t at = text.find(" job step(s) in queue");
  if (at == std::string::npos) return -1;
  // The count starts after the newline before the phrase, or at the start of the text, and atol
  // stops at the blank after the digits.
  size_t start = text.rfind('\n', at);
  return atol(text.c_str() + (start == std::string::npos ? 0 : start + 1));
}

// The tries are counted, not the seconds: each costs a run plus a second's sleep, so the wait can
// last longer than `seconds`.
long waitListed(VdqLauncher& launcher, long steps, const std::string& listing, int seconds) {
  long seen = -1;
  for (int tries = 0; tries < seconds && seen != steps; ++tries) {
    launcher.run({}, listing);
    seen = listedSteps(listing);
    if (seen != steps) sleep(1);
  }
  return seen;
}

VdqLauncher::VdqLauncher(const std::string& program, uid_t uid, gid_t gid) : program_(program) {
  int down[2], up[2];
  // On failure to_ stays -1, and every run then returns a VdqRun with ok false.
  if (pipe(down) != 0 || pipe(up) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // The child must drop its copy of the write end, or its read would never see end of file when
    // the launcher closes to_.
    close(down[1]);
    close(up[0]);
    // The groups go first: after setuid the process no longer has the right to change them.
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(1);
    serve(program, down[0], up[1]);
    _exit(0);
  }
  close(down[0]);
  close(up[1]);
  to_ = down[1];
  from_ = up[0];
}

VdqLauncher::~VdqLauncher() {
  // Closing the request pipe makes serve return; waiting before that would block forever.
  if (to_ >= 0) close(to_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
  if (from_ >= 0) close(from_);
}

std::string VdqLauncher::name() const { return program_.substr(program_.rfind('/') + 1); }

VdqRun VdqLauncher::run(const std::vector<std::string>& args, const std::string& out) {
  VdqRun r;
  // Tab and newline separate requests, so neither may occur in `out` or in an argument. A line
  // larger than the pipe holds still passes, because serve keeps reading until it finds the
  // newline.
  std::string line = out;
  for (const std::string& a : args) line += "\t" + a;
  line += "\n";
  if (to_ < 0 || write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return r;
  if (read(from_, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) return VdqRun{};
  return r;
}

// `runs` must be at least 1, as the median and the worst are read from the sorted lists. With 10
// runs the median is the sixth smallest. Failed runs count in the figures too, and the line then
// says so.
void reportVdq(VdqLauncher& launcher, const char* what, int jobs, const std::vector<std::string>& args,
               const char* out, int runs, pid_t server) {
  std::vector<double> times, cpus;
  long peak = 0;
  bool ok = true;
  const ProcessCpu serverBefore = server > 0 ? processCpu(server) : ProcessCpu{};
  for (int k = 0; k < runs; ++k) {
    VdqRun r = launcher.run(args, out);
    times.push_back(r.seconds);
    cpus.push_back(r.cpu);
    peak = std::max(peak, r.peakKb);
    ok = ok && r.ok;
  }
  const double serverCpu = server > 0 ? (processCpu(server).self - serverBefore.self) / runs : 0;
  std::sort(times.begin(), times.end());
  std::sort(cpus.begin(), cpus.end());
  double median = times[times.size() / 2];
  // The processor time beside the wall time: on a loaded machine the
  // difference is the wait for a processor.
  std::string answered;
  if (server > 0) answered = ", the answering daemon's processor time " + std::to_string(serverCpu).substr(0, 5) + " s a run";
  const std::string name = launcher.name();
  printf("%7d jobs, %-24s median %.3f s, worst %.3f s of %d, %.2f us per job, %s's processor time median %.3f s, "
         "peak %ld KiB%s%s\n",
         jobs, what, median, times.back(), runs, 1e6 * median / jobs, name.c_str(), cpus[cpus.size() / 2], peak,
         answered.c_str(), ok ? "" : (" (" + name + " failed)").c_str());
  fflush(stdout);
}

std::unique_ptr<VdBufferStream> CollectedAnswer::chunk(size_t room) {
  static datum unused{nullptr, 0};
  auto p = std::make_unique<VdBufferStream>(&unused);
  p->reserve(room);
  p->setRouteWord(word_);
  return p;
}

// Chunks are joined in the order they arrive, with no size bound; the stream itself is freed on
// return.
bool CollectedAnswer::put(std::unique_ptr<VdBufferStream> p) {
  bytes.insert(bytes.end(), p->bytes().begin(), p->bytes().end());
  return true;
}

std::unique_ptr<vd_test::TestCluster> vdqBenchCluster(const char* program) {
  if (std::string why = vd_test::ensureTestUsers(); !why.empty()) {
    fprintf(stderr, "%s: needs root and the test users: %s\n", program, why.c_str());
    return nullptr;
  }
  vd_test::ClusterOptions o = vd_test::ClusterOptions::of(2);
  o.machine_extra[1] = "    schedd_host = true\n";
  o.debug = "D_ALWAYS";
  auto cluster = std::make_unique<vd_test::TestCluster>(o);
  if (!cluster->ok() || !cluster->useAs(1).empty()) {
    fprintf(stderr, "%s: %s\n", program, cluster->why().c_str());
    return nullptr;
  }
  setenv("VANDL_CONFIG", cluster->configFile().c_str(), 1);
  setenv("VANDL_HOSTNAME", cluster->name(1).c_str(), 1);
  return cluster;
}

ChunkedAnswer::ChunkedAnswer(int word) : word_(word) {}

ChunkedAnswer::~ChunkedAnswer() = default;

bool ChunkedAnswer::add(Element* e) {
  // The size is checked before the object is added, so a chunk can pass 8 MiB by up to one object,
  // and no object is split between chunks.
  if (!open_ || open_->bytes().size() >= (8u << 20)) {
    if (open_) chunks_.push_back(open_->bytes());
    static datum unused{nullptr, 0};
    open_ = std::make_unique<VdBufferStream>(&unused);
    open_->setRouteWord(word_);
  }
  return open_->route(e);
}

// Without any add the result is empty. The open stream is closed too, so a later add starts a new
// one.
std::vector<std::vector<char>> ChunkedAnswer::take() {
  if (open_) chunks_.push_back(open_->bytes());
  open_.reset();
  return std::move(chunks_);
}

void sendChunks(VdStream& s, int word, const std::vector<const std::vector<char>*>& chunks) {
  s.encode();
  s.setRouteWord(word);
  for (const std::vector<char>* bytes : chunks) {
    // xdr_opaque pads to a multiple of four, so bytes of such a length go out unchanged. The cast
    // is sound because encoding only reads them. After a failed write the ending integer is not
    // sent.
    if (!bytes->empty() && !xdr_opaque(s.xdrs(), const_cast<char*>(bytes->data()), static_cast<u_int>(bytes->size())))
      return;
  }
  vd::sendEndingInteger(s);
}

}  // namespace vd_bench
