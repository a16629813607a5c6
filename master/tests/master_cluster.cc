#include "master/tests/master_cluster.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/test_users.h"

namespace mst_test {

namespace {

// The script finds the mails file relative to its own path, bin/mail. The end marker is what
// mails() splits on, so the two must change together.
const char kMailer[] =
    "#!/bin/sh\n"
    "{ echo \"To: $*\"; cat; echo '----MAIL-END----'; } >> \"$(dirname \"$0\")/../mails\"\n";

// Uses the steady clock, so that setting the system time neither shortens nor stretches a timeout.
long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string readAll(const std::string& path) { return vd_test::TempDir::read(path); }

// Holds the /24 of `address` as the test clusters do (a lock file per
// block in /tmp/vd_test_blocks), waiting while another program has it.
// Machines of one test in one block share the lock.
std::map<std::string, std::pair<int, int>> g_blocks;  // block -> (fd, users)

std::string blockOf(const std::string& address) { return address.substr(0, address.rfind('.')); }

int lockBlock(const std::string& address) {
  std::string block = blockOf(address);
  auto it = g_blocks.find(block);
  if (it != g_blocks.end()) {
    // A second open and flock of the same file would conflict with the lock this process already
    // holds and wait forever, so later machines only raise the user count.
    it->second.second++;
    return it->second.first;
  }
  mkdir("/tmp/vd_test_blocks", 01777);
  // Close-on-exec matters here: a flock lasts as long as any copy of its descriptor, and a daemon
  // that inherited one would keep the block locked after the test.
  int fd = ::open(("/tmp/vd_test_blocks/" + block).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) flock(fd, LOCK_EX);
  g_blocks[block] = {fd, 1};
  return fd;
}

// The last user closes the descriptor, which releases the flock. The lock file stays, so that
// every program goes on locking the same inode.
void unlockBlock(const std::string& address) {
  auto it = g_blocks.find(blockOf(address));
  if (it == g_blocks.end() || --it->second.second > 0) return;
  if (it->second.first >= 0) close(it->second.first);
  g_blocks.erase(it);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

}  // namespace

std::string binPath(const std::string& name) { return std::string(VD_BIN_DIR) + "/" + name; }

bool waitUntil(const std::function<bool()>& cond, int timeout_ms) {
  long long end = nowMs() + timeout_ms;
  while (nowMs() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts, and a timeout of 0 still tests once.
  return cond();
}

bool processAlive(pid_t pid) {
  if (pid <= 0) return false;
  std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The program name stands in parentheses and may itself contain spaces or ')', so the state
  // letter is sought after the last one: in "12 (a) b) S" it is the S two characters on.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Reads both pipes while the program runs, since a program that fills a pipe nobody empties would
// block and never exit. A status of -1 means that it could not be set up or was killed at the
// timeout.
RunResult runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     int timeout_ms, uid_t uid, gid_t gid) {
  RunResult r;
  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the new program; the copies dup2 makes at 1
  // and 2 do not carry the flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    if (uid != 0) {
      // The group goes first: once setuid has given up root, setgid would be refused. A `uid` of 0
      // leaves the identity as it is.
      if (setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  // While the parent held a write end itself, its reads would never reach end of file.
  close(out[1]);
  close(err[1]);
  long long end = nowMs() + timeout_ms;
  long long grace_end = -1;
  bool out_open = true, err_open = true, reaped = false;
  while (out_open || err_open) {
    long long now = nowMs();
    if (!reaped) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        reaped = true;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // A child left in the background may hold the pipes open long after the program ended, so
        // end of file is awaited for 1.5 seconds at most.
        grace_end = now + 1500;
      } else if (now > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        reaped = true;
        r.status = -1;
        grace_end = now;
      }
    }
    if (reaped && now >= grace_end) break;
    pollfd p[2] = {{out[0], static_cast<short>(out_open ? POLLIN : 0), 0},
                   {err[0], static_cast<short>(err_open ? POLLIN : 0), 0}};
    if (poll(p, 2, 50) <= 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(p[i].fd, buf, sizeof(buf));
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  // Reached when the program closed both outputs before it exited. It gets a second period of
  // `timeout_ms`; if killed here, its status is 128 + 9 = 137.
  if (!reaped) {
    int status = 0;
    long long wait_end = nowMs() + timeout_ms;
    while (waitpid(pid, &status, WNOHANG) != pid) {
      if (nowMs() > wait_end) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  close(out[0]);
  close(err[0]);
  return r;
}

MasterMachine::MasterMachine(const std::string& address, const std::string& name,
                             const std::vector<std::pair<std::string, std::string>>& peers)
    : block_fd_(lockBlock(address)), address_(address), name_(name), peers_(peers) {
  for (const char* d : {"log", "spool", "execute", "bin", "stub"}) mkdir(dir_.file(d).c_str(), 0755);
  // mkdir's mode is cut by the umask, so the mode that lets any user create files here is set
  // separately.
  chmod(dir_.file("stub").c_str(), 01777);
  // Every daemon program is vdpeer, which knows its daemon by the name
  // the master gives it as argument 0.
  for (const char* d : {"schedd", "startd", "negotiator", "kbdd", "starter"})
    if (symlink(VD_TEST_VDPEER, dir_.file(std::string("bin/") + d).c_str()) != 0)
      ADD_FAILURE() << "cannot link " << VD_TEST_VDPEER << ": " << strerror(errno);
  dir_.write("bin/mail", kMailer, 0755);
  dir_.write("mails", "", 0666);
  chmod(dir_.file("mails").c_str(), 0666);
  const std::string d = dir_.path();
  // Defaults that set() and unset() change before configure() writes them.
  keys_ = {
      {"HOSTNAME", name},
      {"HOSTS_FILE", d + "/hosts"},
      {"CENTRAL_MANAGER_LIST", name},
      {"MACHINE_LIST", name},
      {"VANDL_ADMIN", "root"},
      {"MASTER", binPath("Vandl_master")},
      {"MASTER_LOG", d + "/log/MasterLog"},
      {"MASTER_DEBUG", "D_FULLDEBUG"},
      {"LOG", d + "/log"},
      {"SPOOL", d + "/spool"},
      {"EXECUTE", d + "/execute"},
      {"COMM", d},
      {"SCHEDD", d + "/bin/schedd"},
      {"STARTD", d + "/bin/startd"},
      {"NEGOTIATOR", d + "/bin/negotiator"},
      {"STARTER", d + "/bin/starter"},
      {"KBDD", d + "/bin/kbdd"},
      {"SCHEDD_LOG", d + "/log/ScheddLog"},
      {"STARTD_LOG", d + "/log/StartdLog"},
      {"NEGOTIATOR_LOG", d + "/log/NegotiatorLog"},
      {"STARTER_LOG", d + "/log/StarterLog"},
      {"KBDD_LOG", d + "/log/KbddLog"},
      {"MAIL", d + "/bin/mail"},
      {"ADMIN_FILE", d + "/Vandl_admin"},
      {"FS_INTERVAL", "0"},
      {"STREAM_TIMEOUT", "5"},
      {"CONNECT_TIMEOUT", "2"},
  };
  admin_ = name + ": type = machine\n    schedd_host = true\n";
}

MasterMachine::~MasterMachine() {
  // The master must be gone before the block is released, or another test program could meet it on
  // the same addresses.
  stop();
  unlockBlock(address_);
}

void MasterMachine::configure() {
  std::string hosts = address_ + " " + name_ + "\n";
  for (const auto& p : peers_) hosts += p.first + " " + p.second + "\n";
  dir_.write("hosts", hosts);
  std::string text;
  for (const auto& kv : keys_) text += kv.first + " = " + kv.second + "\n";
  dir_.write("Vandl_config", text);
  dir_.write("Vandl_admin", admin_);
}

std::string MasterMachine::log() const { return readAll(logPath()); }

std::map<std::string, std::string> MasterMachine::env() const {
  std::map<std::string, std::string> e = {{"VANDL_CONFIG", configPath()}, {"VDPEER_SCRIPT_DIR", dir_.file("stub")}};
  if (const char* m = getenv("MUNGE_SOCKET")) e["MUNGE_SOCKET"] = m;
  return e;
}

RunResult MasterMachine::start(const std::vector<std::string>& args, int timeout_ms) {
  std::vector<std::string> argv = {binPath("Vandl_master")};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, env(), timeout_ms);
}

pid_t MasterMachine::masterPid() const {
  std::string want = "VANDL_CONFIG=" + configPath();
  DIR* d = opendir("/proc");
  if (!d) return -1;
  pid_t found = -1;
  while (dirent* e = readdir(d)) {
    // Entries of /proc that are not processes have names atoi turns into 0, which the next line
    // skips.
    pid_t pid = atoi(e->d_name);
    if (pid <= 0 || pid == getpid()) continue;
    char exe[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof(exe) - 1);
    if (n <= 0) continue;
    // readlink does not terminate the string; the buffer size passed above leaves room for this
    // byte.
    exe[n] = '\0';
    if (!strstr(exe, "Vandl_master")) continue;
    std::string environ = readAll("/proc/" + std::to_string(pid) + "/environ");
    bool mine = false;
    // The environment is a run of NUL-terminated entries. Comparing whole entries keeps a path
    // that merely begins like ours from matching.
    for (size_t at = 0; at < environ.size();) {
      size_t end = environ.find('\0', at);
      if (end == std::string::npos) end = environ.size();
      if (environ.compare(at, end - at, want) == 0) mine = true;
      at = end + 1;
    }
    if (mine && processAlive(pid)) {
      found = pid;
      break;
    }
  }
  closedir(d);
  return found;
}

void MasterMachine::stop() {
  pid_t pid = masterPid();
  if (pid > 0) {
    kill(pid, SIGTERM);
    // Up to 20 seconds for an orderly end, then SIGKILL; the second wait covers the time the kill
    // takes.
    if (!waitUntil([pid] { return !processAlive(pid); }, 20000)) kill(pid, SIGKILL);
    waitUntil([pid] { return !processAlive(pid); }, 5000);
  }
  // Stand-ins the master left behind (a test that killed it).
  for (const char* d : {"schedd", "startd", "negotiator", "kbdd"}) {
    for (const std::string& l : starts(d)) {
      pid_t p = atoi(l.c_str());
      if (p <= 0 || !processAlive(p)) continue;
      // The recorded pid may since have passed to an unrelated process, so it is killed only if
      // its environment names this machine's configuration.
      std::string environ = readAll("/proc/" + std::to_string(p) + "/environ");
      if (environ.find("VANDL_CONFIG=" + configPath()) != std::string::npos) kill(p, SIGKILL);
    }
  }
}

std::string MasterMachine::stubFile(const std::string& daemon, const char* suffix) const {
  return dir_.file("stub/Vandl_" + daemon + suffix);
}

void MasterMachine::setScript(const std::string& daemon, const std::string& script) {
  dir_.write("stub/Vandl_" + daemon + ".script", script, 0644);
}

std::string MasterMachine::json(const std::string& daemon) const { return readAll(stubFile(daemon, ".json")); }

std::vector<std::string> MasterMachine::starts(const std::string& daemon) const {
  return lines(readAll(stubFile(daemon, ".argv")));
}

// Starts are recorded in order, so the last line is the latest; atoi stops at the space after the
// pid. The process may already have ended.
pid_t MasterMachine::daemonPid(const std::string& daemon) const {
  std::vector<std::string> s = starts(daemon);
  return s.empty() ? -1 : atoi(s.back().c_str());
}

// Counts every start recorded so far, not those after the call: to wait for one restart after a
// first start, pass 2.
bool MasterMachine::waitStarts(const std::string& daemon, size_t count, int timeout_ms) const {
  return waitUntil([&] { return starts(daemon).size() >= count; }, timeout_ms);
}

std::string MasterMachine::copyForAnyUser(const std::string& path) const {
  return vd_test::copyForAnyUser(path, dir_.file("anybin"));
}

std::vector<std::string> MasterMachine::mails() const {
  std::vector<std::string> out;
  std::string all = readAll(dir_.file("mails"));
  size_t at = 0;
  for (;;) {
    size_t end = all.find("----MAIL-END----\n", at);
    // A mail still being written has no end marker yet and is left out until a later call.
    if (end == std::string::npos) break;
    out.push_back(all.substr(at, end - at));
    at = end + strlen("----MAIL-END----\n");
  }
  return out;
}

}  // namespace mst_test
