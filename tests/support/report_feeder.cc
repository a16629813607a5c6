/*
 * Splits a range of machines among forked worker processes, each of which takes on one machine
 * after another and sends that machine's reports, while the parent waits under a common deadline.
 * A worker tells its result by exit status only; the reason for a failure goes to standard error.
 */
#include "tests/support/report_feeder.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "tests/support/scripted_send.h"
#include "tests/support/test_cluster.h"
#include "tests/support/wire_items.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/model/types.h"

namespace vd_test {

namespace {

// One report of machine `name`: "" or why it did not go.
std::string sendReport(const ReportFeed& feed, const std::string& name, int code, int word, const std::string& lines) {
  std::string why;
  Element* machine = makeContext(kTypeMachine, "Name = " + name + "\n" + lines, &why);
  if (machine == nullptr) return name + ": " + why;
  SendSpec s;
  s.host = feed.cm_host;
  s.port = 9614;
  s.code = code;
  s.word = word;
  WireItem item;
  item.kind = ItemKind::kElement;
  item.element = own(machine);
  s.items.push_back(item);
  Exchange e = sendOnce(s);
  return e.outcome == "ok" ? "" : name + ": " + e.outcome + " " + e.error;
}

// The worker's share: every `step`th machine from `from`. Exits 0, or 1
// after saying what failed.
[[noreturn]] void work(TestCluster& cluster, const ReportFeed& feed, int from, int step) {
  vd::installPeerAuthentication();
  // With first 1 and 8 workers, the third worker starts at 3 and goes on to 11, 19 and so on, so
  // no machine is sent twice.
  for (int i = from; i <= feed.last; i += step) {
    if (std::string why = cluster.useAs(i); !why.empty()) {
      fprintf(stderr, "feedReports: node%d: %s\n", i, why.c_str());
      _exit(1);
    }
    std::string name = cluster.name(i);
    std::string lines = feed.startd ? feed.startd(i) : "";
    std::string why;
    if (!lines.empty()) why = sendReport(feed, name, 170, 0x430000AA, lines);
    lines = feed.schedd ? feed.schedd(i) : "";
    // A failed startd report leaves why set, which keeps the schedd report from being sent.
    if (why.empty() && !lines.empty()) why = sendReport(feed, name, 19, 0x23000013, lines);
    if (!why.empty()) {
      fprintf(stderr, "feedReports: %s\n", why.c_str());
      _exit(1);
    }
  }
  // _exit skips the exit handlers and static destructors inherited from the parent, which are the
  // parent's to run.
  _exit(0);
}

}  // namespace

std::string feedReports(TestCluster& cluster, const ReportFeed& feed, double seconds) {
  // Empties the stdio buffers so that no child starts with a copy of pending output.
  fflush(nullptr);
  std::vector<pid_t> workers;
  int n = feed.workers > 0 ? feed.workers : 1;
  for (int w = 0; w < n; ++w) {
    pid_t pid = fork();
    // Workers already forked are still waited for below, although the call will report the
    // failure.
    if (pid < 0) break;
    if (pid == 0) work(cluster, feed, feed.first + w, n);
    workers.push_back(pid);
  }
  std::string why = static_cast<int>(workers.size()) == n ? "" : "cannot fork the workers";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (pid_t pid : workers) {
    int status = 0;
    pid_t got = 0;
    // The deadline is shared by all workers. waitpid is tried before the clock is looked at, so a
    // worker that has already ended is collected normally even after the deadline.
    while ((got = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (got == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      if (why.empty()) why = "a worker did not end within " + std::to_string(seconds) + " s";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      if (why.empty()) why = "a worker failed (its reason is on standard error)";
    }
  }
  return why;
}

}  // namespace vd_test
