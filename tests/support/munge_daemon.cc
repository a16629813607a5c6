#include "tests/support/munge_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "vdapi/auth/munge_credential.h"

namespace vd_test {

namespace {

constexpr const char* kMunged = "/usr/sbin/munged";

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
  if (access(kMunged, X_OK) != 0) return std::string("munged is not installed (") + kMunged + ")";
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
  std::vector<std::string> args = {kMunged, "-F", "--socket=" + socket_, "--key-file=" + key,
                                   "--pid-file=" + dir_ + "/munged.pid", "--log-file=" + log_,
                                   "--seed-file=" + dir_ + "/munged.seed", "--num-threads=4"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return std::string("fork: ") + strerror(errno);
  if (pid == 0) {
    // A test program that crashes must not leave its munged behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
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
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return "munged exited: " + readAll(log_);
    }
    if (access(socket_.c_str(), F_OK) == 0 && roundTrip()) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return "munged did not answer within 10 seconds: " + readAll(log_);
}

void MungeDaemon::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string sharedMunge() {
  static std::once_flag once;
  static std::string reason;
  std::call_once(once, [] {
    // Lives to the end of the program; its destructor stops munged then.
    static MungeDaemon instance;
    reason = instance.start();
  });
  return reason;
}

}  // namespace vd_test
