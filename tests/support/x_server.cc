/*
 * Runs a private Xvfb as a child process and sends it input through xdotool; an empty string means
 * success and any other text is the reason for failure. start() writes the optional cookie, then
 * walks the display numbers, taking an flock for one before launch() forks the server and waits on
 * a pipe for its ready line. The lock stays held through stop(), kill9() and restart(), so the
 * number remains reserved until the destructor runs. pid_ ties the calls together: it is above
 * zero from a successful launch until stop() or kill9() has dealt with the child.
 */
#include "tests/support/x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

namespace vd_test {
namespace {

const char kXvfb[] = "/usr/bin/Xvfb";
const char kXdotool[] = "/usr/bin/xdotool";
// Displays this helper reserves; far above a person's :0.
constexpr int kFirstDisplay = 90;
constexpr int kLastDisplay = 989;
constexpr int kReadySeconds = 60;

// Waits up to `seconds` for `pid` to end; true when it did (reaped).
bool waitEnded(pid_t pid, double seconds) {
  // ECHILD counts as ended below, since the child was then already reaped. The deadline is tested
  // after waitpid, so even a zero wait checks once.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// One authority entry that matches every display of this host: family
// FamilyWild (0xffff), empty address and display number, and a random
// MIT-MAGIC-COOKIE-1 of 16 bytes. Written mode 0600, root's.
bool writeCookie(const std::string& path) {
  std::string entry;
  // Each field is a two-byte big-endian length and then its bytes: the 18-character protocol name
  // is preceded by 00 12, the cookie by 00 10. The family before them has no length, and the whole
  // entry comes to 44 bytes.
  auto field = [&](const std::string& bytes) {
    entry += static_cast<char>((bytes.size() >> 8) & 0xff);
    entry += static_cast<char>(bytes.size() & 0xff);
    entry += bytes;
  };
  entry += "\xff\xff";
  field("");
  field("");
  field("MIT-MAGIC-COOKIE-1");
  std::random_device rd;
  std::string cookie;
  for (int i = 0; i < 16; ++i) cookie += static_cast<char>(rd() & 0xff);
  field(cookie);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
  // The mode given to open applies only to a new file and is cut by the umask; fchmod sets it in
  // either case. Both this call and close run even after a short write, with ok keeping the
  // earlier failure.
  ok = fchmod(fd, 0600) == 0 && ok;
  return close(fd) == 0 && ok;
}

}  // namespace

XServer::~XServer() {
  // The order matters: the server must be gone before its cookie is removed, rmdir needs an empty
  // folder, and the lock goes last so that nobody is given a display still in use.
  stop();
  if (!auth_file_.empty()) unlink(auth_file_.c_str());
  if (!dir_.empty()) rmdir(dir_.c_str());
  if (lock_fd_ >= 0) close(lock_fd_);
}

std::string XServer::missingPrograms() {
  std::string missing;
  for (const char* p : {kXvfb, kXdotool})
    if (access(p, X_OK) != 0) missing += std::string(missing.empty() ? "" : ", ") + p;
  return missing.empty() ? "" : missing + " not installed";
}

std::string XServer::start(const XServerOptions& options) {
  std::string missing = missingPrograms();
  if (!missing.empty()) return missing;
  options_ = options;
  if (options_.auth) {
    char tmpl[] = "/tmp/vd-xauth-XXXXXX";
    if (!mkdtemp(tmpl)) return "cannot make the cookie's folder";
    // Stored before the cookie is written, so the destructor also cleans up after a failed start.
    dir_ = tmpl;
    auth_file_ = dir_ + "/cookie";
    if (!writeCookie(auth_file_)) return "cannot write " + auth_file_;
  }
  std::string last;
  for (int n = kFirstDisplay; n <= kLastDisplay; ++n) {
    std::string lock = "/tmp/vd-x-display-" + std::to_string(n) + ".lock";
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    // The lock belongs to the open descriptor, not to the file's existence, so a file left by an
    // earlier run does not block its number.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      continue;
    }
    // Another program's server may hold the display: then the next one.
    last = launch(n);
    if (last.empty()) {
      lock_fd_ = fd;
      number_ = n;
      display_ = ":" + std::to_string(n);
      return "";
    }
    close(fd);
  }
  return "no display could be had: " + last;
}

std::string XServer::launch(int n) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return "pipe failed";
  // The display is named outright; -displayfd serves only as the ready signal, and the number
  // written to it is not compared with n.
  std::vector<std::string> args = {kXvfb, ":" + std::to_string(n), "-displayfd", std::to_string(ready[1]),
                                   "-nolisten", "tcp", "-screen", "0", "640x480x24"};
  if (options_.auth) args.insert(args.end(), {"-auth", auth_file_});
  if (!options_.screenSaver) args.insert(args.end(), {"-extension", "MIT-SCREEN-SAVER"});
  pid_t pid = fork();
  if (pid < 0) {
    close(ready[0]);
    close(ready[1]);
    return "fork failed";
  }
  if (pid == 0) {
    // The server ends with the thread that started it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Only this descriptor may survive execv, because its number was passed in the arguments.
    fcntl(ready[1], F_SETFD, 0);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(kXvfb, argv.data());
    _exit(127);
  }
  // The child must hold the only write end; otherwise its death would not show up as end of file
  // in the read below.
  close(ready[1]);
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kReadySeconds);
  while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // Polling in slices of 100 ms lets the loop test its deadline while the server is silent.
    pollfd p = {ready[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    ssize_t r = read(ready[0], buf, sizeof buf);
    if (r <= 0) break;  // the server ended before it was ready
    got.append(buf, static_cast<size_t>(r));
  }
  close(ready[0]);
  if (got.find('\n') == std::string::npos) {
    // An unreaped child keeps its pid, so the signal cannot hit another process even if the server
    // has already exited.
    kill(pid, SIGKILL);
    waitEnded(pid, 10);
    return "Xvfb did not start on :" + std::to_string(n);
  }
  pid_ = pid;
  return "";
}

std::string XServer::restart() {
  if (number_ < 0) return "the server was never started";
  if (pid_ > 0) return "the server runs";
  return launch(number_);
}

void XServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!waitEnded(pid_, 10)) {
    kill(pid_, SIGKILL);
    waitEnded(pid_, 10);
  }
  pid_ = -1;
}

void XServer::kill9() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitEnded(pid_, 10);
  pid_ = -1;
}

std::string XServer::key(const std::vector<std::string>& keys) {
  std::vector<std::string> args = {"key"};
  args.insert(args.end(), keys.begin(), keys.end());
  return xdotool(args);
}

std::string XServer::mouseMove(int x, int y) { return xdotool({"mousemove", std::to_string(x), std::to_string(y)}); }

// args must not be empty, as args[0] names the command in the error texts.
std::string XServer::xdotool(const std::vector<std::string>& args) {
  if (pid_ <= 0) return "the server does not run";
  std::vector<std::string> argv_s = {kXdotool};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::string env_display = "DISPLAY=" + display_;
  std::string env_auth = "XAUTHORITY=" + auth_file_;
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    // Standard error is left alone, so xdotool's own messages still reach the test's output.
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
    }
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // This is the whole environment, so a DISPLAY or XAUTHORITY of the calling shell cannot
    // redirect the input to another server.
    char* envp[] = {env_display.data(), env_auth.data(), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    execve(kXdotool, argv.data(), envp);
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
      // The number is the raw wait status, not the exit code: on Linux exit code 1 shows as 256,
      // and a failed execve (127) as 32512.
      return "xdotool " + args[0] + " ended with status " + std::to_string(status);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return "xdotool " + args[0] + " did not end within 60 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vd_test
