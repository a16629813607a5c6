/*
 * Drives a keyboard daemon, a machine daemon and an X server for the tests, and judges them by
 * their logs. Settings are written before the daemons start, and the waits then reread a whole log
 * until a line has occurred often enough or a deadline passes. Helpers that can fail return an
 * empty string for success and the reason otherwise, so calls can be chained. A separate thread
 * may type on the X server meanwhile, and it has to end before that server does.
 */
#include "kbdd/tests/kbdd_fixture.h"

#include <chrono>
#include <sstream>

#include "tests/support/fixture_required.h"

namespace kbdd_test {

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  // Searching on from at + 1 counts overlapping matches too: "aa" occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

namespace {

using Clock = std::chrono::steady_clock;

std::string tail(const std::string& text) { return text.size() > 3000 ? text.substr(text.size() - 3000) : text; }

std::string waitCount(const std::function<std::string()>& read, const std::string& what, int n, double seconds,
                      const char* whose) {
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  for (;;) {
    std::string text = read();
    if (countOf(text, what) >= n) return "";
    if (Clock::now() > deadline)
      return std::string(whose) + " log holds \"" + what + "\" " + std::to_string(countOf(text, what)) +
             " times, not " + std::to_string(n) + ", after " + std::to_string(seconds) + " s:\n" + tail(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

void KbddTest::SetUp() {
  StartdTest::SetUp();
  // A skip or fatal failure in the base set-up returns only from that function, so it has to be
  // checked here.
  if (IsSkipped() || HasFatalFailure()) return;
  VD_REQUIRE_FIXTURE(vd_test::XServer::missingPrograms());
}

void KbddTest::TearDown() {
  // The typing thread uses x_, so it is joined before the server is stopped.
  stopTyping();
  if (kbdd_) kbdd_->stop();
  x_.stop();
  StartdTest::TearDown();
}

std::string KbddTest::setStanza(const std::string& extra) {
  vd_test::ClusterOptions o = cluster_->options();
  o.machine_extra[2] = "    POLLING_FREQUENCY = 1\n    POLLS_PER_UPDATE = 1\n    KBDD_DISPLAY = " +
                       (display_.empty() ? x_.display() : display_) + "\n" + extra;
  cluster_->rewrite(o);
  return cluster_->useAs(1);
}

std::string KbddTest::startKbdd() {
  const char banner[] = "VANDL_KBDD STARTING UP";
  // The log may hold banners of earlier daemons, as when a test starts several in turn; one more
  // than the present count proves that this one came up.
  int started = kbddCount(banner);
  kbdd_ = cluster_->startDaemon(2, VD_TEST_BIN_DIR "/Vandl_kbdd");
  if (!kbdd_) return "the keyboard daemon did not start";
  return waitKbdd(banner, started + 1);
}

std::string KbddTest::startBoth(const std::string& extra) {
  std::string e = setStanza(extra);
  if (e.empty()) e = startStartd();
  if (e.empty()) e = startKbdd();
  return e;
}

std::string KbddTest::waitKbdd(const std::string& what, int n, double seconds) {
  return waitCount([this] { return kbddLog(); }, what, n, seconds, "the keyboard daemon's");
}

std::string KbddTest::waitStartd(const std::string& what, int n, double seconds) {
  return waitCount([this] { return startdLog(); }, what, n, seconds, "the machine daemon's");
}

std::vector<double> KbddTest::gapsOf(const std::string& what, int n, double seconds) {
  std::vector<Clock::time_point> seen;
  int last = kbddCount(what);
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (static_cast<int>(seen.size()) < n) {
    if (Clock::now() > deadline) return {};
    int now = kbddCount(what);
    // Occurrences found in the same read get nearly the same time, so the gap between them is
    // close to zero.
    for (; last < now; ++last) seen.push_back(Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<double> gaps;
  for (size_t i = 1; i < seen.size(); ++i) gaps.push_back(std::chrono::duration<double>(seen[i] - seen[i - 1]).count());
  return gaps;
}

std::string KbddTest::waitIdle(int seconds) {
  auto deadline = Clock::now() + std::chrono::seconds(60 + seconds);
  for (;;) {
    std::string text = kbddLog();
    // The last logged value counts, since an earlier and larger one may precede fresh input.
    size_t at = text.rfind(kIdleTime);
    if (at != std::string::npos && atoi(text.c_str() + at + strlen(kIdleTime)) >= seconds) return "";
    if (Clock::now() > deadline) return "the server's idle time never reached " + std::to_string(seconds) + " s:\n" + tail(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void KbddTest::startTyping() {
  // Set before the thread starts, or its loop could end at once.
  typing_ = true;
  typist_ = std::thread([this] {
    while (typing_) {
      x_.key({"a"});
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
}

void KbddTest::stopTyping() {
  typing_ = false;
  // The check allows a second call, or one without startTyping; TearDown depends on that.
  if (typist_.joinable()) typist_.join();
}

}  // namespace kbdd_test
