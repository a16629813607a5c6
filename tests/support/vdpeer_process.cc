/*
 * Drives a vdpeer child through two channels: commands go down a pipe to its standard input, and
 * results come back as JSON lines in a log file. The constructor starts the child and blocks until
 * its ready line appears. After that, command() writes one line and polls the log for the
 * acknowledgement bearing the same sequence number. Each poll rereads the whole log through
 * lines() and linesWith(), so no read position is kept and earlier lines can still match.
 */
#include "tests/support/vdpeer_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/wire_items.h"

namespace vd_test {

namespace {
constexpr double kReadySeconds = 60;
}  // namespace

std::string jsonField(const std::string& key, long long value) {
  return "\"" + key + "\":" + std::to_string(value);
}

std::string jsonField(const std::string& key, const std::string& text) {
  return "\"" + key + "\":" + jsonString(text);
}

VdPeerProcess::VdPeerProcess(TestCluster& cluster, int machine, const std::vector<std::string>& args) {
  if (!cluster.ok()) return;
  // A peer that died must fail the test's write, not end the test program.
  signal(SIGPIPE, SIG_IGN);
  static int serial = 0;
  // The serial keeps the logs of several peers on one machine apart, since vdpeer appends to its
  // file.
  json_ = cluster.logDir(machine) + "/vdpeer." + std::to_string(++serial) + ".json";
  int fds[2];
  // Close-on-exec keeps the write end out of started programs; a copy held there would keep the
  // input from ever ending.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return;
  }
  std::vector<std::string> all = {"--json", json_};
  all.insert(all.end(), args.begin(), args.end());
  program_ = cluster.start(machine, VD_TEST_VDPEER, all, {}, fds[0]);
  // With the parent's read end closed, a write after the peer has died fails instead of filling
  // the pipe.
  close(fds[0]);
  input_ = fds[1];
  if (program_ == nullptr) return;
  std::string why;
  // Bounded generously: a sanitized program starts slowly on a machine
  // loaded by a parallel test run.
  ready_ = !waitLine({"\"ready\""}, kReadySeconds, 1, &why).empty();
  if (!ready_)
    ADD_FAILURE() << "vdpeer as " << cluster.name(machine) << " did not start: " << why << "\n"
                  << TestCluster::read(program_->outputFile());
}

VdPeerProcess::~VdPeerProcess() {
  // Closing the input does not end the peer, which serves on until a signal.
  if (input_ >= 0) close(input_);
}

std::string VdPeerProcess::command(const std::string& line, double seconds) {
  if (program_ == nullptr) return "vdpeer is not running";
  std::string text = line + "\n";
  if (write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return "cannot write to vdpeer: " + std::string(strerror(errno));
  // Must match the peer's own count, which skips blank and # lines: such a line gets no
  // acknowledgement and puts later calls out of step.
  int seq = ++seq_;
  std::string why;
  // The trailing comma keeps seq 1 from matching seq 12.
  std::string ack = waitLine({"\"command\":", jsonField("seq", seq) + ","}, seconds, 1, &why);
  if (ack.empty()) return "no result for \"" + line + "\": " + why;
  if (ack.find("\"ok\":true") != std::string::npos) return "";
  return "\"" + line + "\" failed: " + ack;
}

std::vector<std::string> VdPeerProcess::lines() const {
  std::vector<std::string> out;
  std::string text = TestCluster::read(json_);
  // The peer may be writing a long line as we read: a line counts only
  // once its newline is there.
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

std::vector<std::string> VdPeerProcess::linesWith(const std::vector<std::string>& fragments) const {
  std::vector<std::string> out;
  for (const std::string& l : lines()) {
    bool all = true;
    for (const std::string& f : fragments) all = all && l.find(f) != std::string::npos;
    if (all) out.push_back(l);
  }
  return out;
}

std::string VdPeerProcess::waitLine(const std::vector<std::string>& fragments, double seconds, int nth,
                                    std::string* why) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    std::vector<std::string> found = linesWith(fragments);
    if (static_cast<int>(found.size()) >= nth) return found[static_cast<size_t>(nth - 1)];
    // Tested after the search, so even zero seconds reads the log once.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    // Sleeps run 1, 2, 4, 8, 16, then stay at 32 ms.
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  if (why != nullptr) {
    std::string f;
    for (const std::string& x : fragments) f += (f.empty() ? "" : " and ") + x;
    std::string text = TestCluster::read(json_);
    if (text.size() > 8192) text = "..." + text.substr(text.size() - 8192);
    *why = "waited " + std::to_string(seconds) + " s for line " + std::to_string(nth) + " with " + f +
           " in " + json_ + "; it holds:\n" + text;
  }
  return "";
}

}  // namespace vd_test
