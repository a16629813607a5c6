#include "tests/support/munge_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "vdapi/auth/munge_credential.h"

namespace vd_test {

namespace {

// The munged binary; VD_TEST_MUNGED names another (a missing one shows
// what the tests do without munged).
std::string mungedPath() {
  const char* given = getenv("VD_TEST_MUNGED");
  return given && *given ? given : "/usr/sbin/munged";
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A key of 1024 random bytes, readable by its owner only.
std::string writeKey(const std::string& path) {
  unsigned char key[1024];
  size_t have = 0;
  while (have < sizeof key) {
    ssize_t n = getrandom(key + have, sizeof key - have, 0);
    if (n < 0 && errno != EINTR) return std::string("getrandom: ") + strerror(errno);
    if (n > 0) have += static_cast<size_t>(n);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400);
  if (fd < 0) return "cannot create " + path + ": " + strerror(errno);
  bool ok = ::write(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key);
  ok = ::close(fd) == 0 && ok;
  return ok ? "" : "cannot write " + path;
}

bool roundTrip() {
  string cred;
  vd::MungeCredential out;
  return vd::mungeEncode("ready", 0, &cred) && vd::mungeDecode(cred, &out);
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Polls until a credential made on MUNGE_SOCKET decodes, `alive` stays
// true and the bound has not passed.
bool waitReady(const std::function<bool()>& alive) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kMungeReadySeconds);
  auto pause = std::chrono::milliseconds(10);
  while (alive()) {
    if (roundTrip()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
  return false;
}

// The test run's munged in `dir`, as tests/support/munge_daemon.sh left it.
std::string useRunMunge(const std::string& dir) {
  std::string why = trimmed(readAll(dir + "/unavailable"));
  if (!why.empty()) return "the test run's munged is unavailable: " + why;
  if (access(dir.c_str(), F_OK) != 0)
    return "no munged in " + dir + ": the test run's set-up (vd_munged_start) did not run";
  std::string socket = dir + "/munge.socket";
  setenv("MUNGE_SOCKET", socket.c_str(), 1);
  if (waitReady([] { return true; })) return "";
  return "the test run's munged on " + socket + " did not answer within " + std::to_string(kMungeReadySeconds) +
         " s: " + readAll(dir + "/munged.log");
}

}  // namespace

MungeDaemon::~MungeDaemon() {
  stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string MungeDaemon::start() {
  if (pid_ > 0) return "";
  std::string munged = mungedPath();
  if (access(munged.c_str(), X_OK) != 0) return "munged is not installed (" + munged + ")";
  char tmpl[] = "/tmp/vd_munge_XXXXXX";
  if (!mkdtemp(tmpl)) return std::string("mkdtemp: ") + strerror(errno);
  dir_ = tmpl;
  // munged wants its socket directory searchable by all and writable by
  // its owner only.
  chmod(dir_.c_str(), 0755);
  std::string key = dir_ + "/munge.key";
  if (std::string why = writeKey(key); !why.empty()) return why;
  socket_ = dir_ + "/munge.socket";
  log_ = dir_ + "/munged.log";
  // The origin is given so that munged never asks the machine's resolver
  // for this host's name.
  std::vector<std::string> args = {munged, "-F", "--socket=" + socket_, "--key-file=" + key,
                                   "--pid-file=" + dir_ + "/munged.pid", "--log-file=" + log_,
                                   "--seed-file=" + dir_ + "/munged.seed", "--origin=127.0.0.1", "--num-threads=4"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return std::string("fork: ") + strerror(errno);
  if (pid == 0) {
    // A test program that crashes must not leave its munged behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);  // the log file has it all
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  pid_ = pid;
  setenv("MUNGE_SOCKET", socket_.c_str(), 1);
  bool exited = false;
  bool ready = waitReady([&] {
    int status = 0;
    exited = waitpid(pid_, &status, WNOHANG) == pid_;
    return !exited;
  });
  if (ready) return "";
  if (exited) {
    pid_ = -1;
    return "munged exited: " + readAll(log_);
  }
  stop();
  return "munged did not answer within " + std::to_string(kMungeReadySeconds) + " s: " + readAll(log_);
}

void MungeDaemon::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

std::string sharedMunge() {
  static std::once_flag once;
  static std::string reason;
  std::call_once(once, [] {
    const char* run = getenv("VD_TEST_MUNGE_DIR");
    if (run && *run) {
      reason = useRunMunge(run);
      return;
    }
    // Lives to the end of the program; its destructor stops munged then.
    static MungeDaemon instance;
    reason = instance.start();
  });
  return reason;
}

}  // namespace vd_test
