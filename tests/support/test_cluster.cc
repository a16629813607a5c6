/*
 * Runs a cluster of daemons on one host, each machine with its own loopback address, name and
 * directories. The constructor claims address blocks by file locks, makes the directory, places
 * the programs and writes the configuration; the first failing step leaves its reason in why_ and
 * the later ones are skipped. start forks a program under a machine's name and keeps a
 * ClusterProgram that follows the child until it is reaped. The wait functions for logs and ports
 * poll and return an empty string on success, else a message. The destructor stops the programs
 * before it removes their directory and releases the blocks last.
 */
#include "tests/support/test_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/munge_daemon.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/vd_error.h"

extern char** environ;

namespace vd_test {
namespace {

using Clock = std::chrono::steady_clock;

// Where the block locks live; shared by every test program of the host.
constexpr char kBlockLockDir[] = "/tmp/vd_test_blocks";

std::chrono::duration<double> secondsOf(double s) { return std::chrono::duration<double>(s); }

bool writeFile(const std::string& path, const std::string& text, std::string& why) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the check below also catches an error that appears only when
  // the data is written out, such as a full disk.
  out.close();
  if (!out) {
    why = "cannot write " + path;
    return false;
  }
  return true;
}

// "NEGOTIATOR" -> "NegotiatorLog".
std::string logName(const std::string& program) {
  std::string n;
  for (size_t k = 0; k < program.size(); ++k) {
    char c = program[k];
    n += static_cast<char>(k == 0 ? toupper(c) : tolower(c));
  }
  return n + "Log";
}

// The last `limit` bytes of a file's text.
std::string tailOf(const std::string& text, size_t limit = 16384) {
  if (text.size() <= limit) return text;
  return "[... " + std::to_string(text.size() - limit) + " bytes before]\n" +
         text.substr(text.size() - limit);
}

}  // namespace

// Polls without blocking and, as a side effect, reaps the child once it has ended. ended_ is
// final: after it is set, pid_ is not waited for or signalled again, because the kernel may give
// that number to another process.
bool ClusterProgram::running() {
  if (ended_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reap(status);
    return false;
  }
  if (r < 0 && errno == ECHILD) {
    // Someone else reaped it; its status is lost.
    ended_ = true;
    return false;
  }
  return true;
}

void ClusterProgram::reap(int status) {
  ended_ = true;
  status_ = status;
}

void ClusterProgram::signal(int sig) {
  // A child that has not been reaped keeps its pid, so the check just before makes sure that the
  // signal cannot reach an unrelated process.
  if (running()) kill(pid_, sig);
}

// Returns the raw wait status, to be read with WIFEXITED and the like, or -1 when the program is
// still running at the deadline. The pause doubles from 1 ms up to 32 ms, so short runs are
// noticed quickly and long ones cost little. With zero seconds it checks once.
int ClusterProgram::waitExit(double seconds) {
  auto deadline = Clock::now() + secondsOf(seconds);
  auto pause = std::chrono::milliseconds(1);
  while (running()) {
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  return status_;
}

// Asks with SIGTERM first and turns to SIGKILL after the given time. A program that has already
// ended just returns its stored status, so a second call does no harm.
int ClusterProgram::stop(double seconds) {
  if (!running()) return status_;
  kill(pid_, SIGTERM);
  if (waitExit(seconds) != -1) return status_;
  kill(pid_, SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught, so this wait blocks without a deadline; it is repeated only when a
  // signal interrupts it.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reap(status);
  return status_;
}

TestCluster::TestCluster(ClusterOptions options) : options_(std::move(options)) {
  if (options_.machines < 1 || options_.machines > kMachinesPerBlock * kMaxBlocks) {
    why_ = "a test cluster has 1 to " + std::to_string(kMachinesPerBlock * kMaxBlocks) + " machines";
  } else if (std::string reason = sharedMunge(); !reason.empty()) {
    why_ = "munged: " + reason;
  } else {
    why_ = takeBlock();
  }
  if (why_.empty()) {
    std::string pattern = testRoot() + "/vd_cluster_XXXXXX";
    std::vector<char> tmpl(pattern.begin(), pattern.end());
    tmpl.push_back('\0');
    if (mkdtemp(tmpl.data()) == nullptr) {
      why_ = std::string("mkdtemp: ") + strerror(errno);
    } else {
      dir_ = tmpl.data();
      // mkdtemp makes the directory with mode 0700; programs that run as other test users must be
      // able to pass through it.
      chmod(dir_.c_str(), 0755);
      why_ = placePrograms();
      if (why_.empty()) why_ = writeFiles();
    }
  }
  if (!why_.empty()) ADD_FAILURE() << "test cluster: " << why_;
}

TestCluster::~TestCluster() {
  // Nothing may still be writing to the directory when it is removed, so everything is stopped
  // first. After a test failure the logs are printed and the directory stays for inspection.
  stopMachines();
  for (auto& p : programs_) p->stop(5);
  bool failed = ::testing::Test::HasFailure();
  if (failed && !dir_.empty()) {
    printLogs();
    std::cerr << "test cluster kept in " << dir_ << "\n";
  } else if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  for (int fd : block_fds_) close(fd);  // releases the blocks
}

std::string TestCluster::takeBlock() {
  mkdir(kBlockLockDir, 01777);
  // The mode given to mkdir is cut by the umask, so it is set again for test programs of other
  // users. The call fails without effect when someone else owns the directory.
  chmod(kBlockLockDir, 01777);
  // 127.B.C.0/24 with B in 1-254: 127.0.x.x is never used. A cluster of
  // more than 250 machines holds consecutive blocks of one B. The start is
  // random so that parallel programs rarely probe the same locks; the lock
  // alone decides.
  const int wanted = (options_.machines + kMachinesPerBlock - 1) / kMachinesPerBlock;
  constexpr int kBlocks = 254 * 256;
  std::random_device rd;
  std::mt19937 gen(rd() ^ static_cast<unsigned>(getpid()));
  int first = static_cast<int>(gen() % kBlocks);
  for (int k = 0; k < kBlocks; ++k) {
    int n = (first + k) % kBlocks;
    // With two blocks wanted, n % 256 = 254 still fits (254 and 255), while 255 would run into the
    // next B and is skipped.
    if (n % 256 + wanted > 256) continue;  // the run would leave its B
    std::vector<int> held;
    for (int b = 0; b < wanted; ++b) {
      std::string path = std::string(kBlockLockDir) + "/" + blockName(n + b);
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) {
        for (int h : held) close(h);
        return "cannot open " + path + ": " + strerror(errno);
      }
      // The lock belongs to the open descriptor, so it lasts as long as block_fds_ keeps that
      // open, and the kernel drops it if the test program dies. The lock files themselves stay
      // behind and mean nothing without a lock. LOCK_NB makes a taken block a reason to move on,
      // not to wait.
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        break;
      }
      held.push_back(fd);
    }
    if (static_cast<int>(held.size()) == wanted) {
      block_ = blockName(n);
      first_block_ = n;
      block_fds_ = held;
      return "";
    }
    // A run that is only partly free is given back whole before the next start is tried, so no
    // program sits on blocks that it cannot use.
    for (int h : held) close(h);
  }
  return "every loopback block is taken";
}

// Block 0 is 127.1.0, block 256 is 127.2.0 and the last one, 65023, is 127.254.255.
std::string TestCluster::blockName(int n) { return "127." + std::to_string(1 + n / 256) + "." + std::to_string(n % 256); }

std::string TestCluster::name(int i) const { return options_.prefix + std::to_string(i); }
std::string TestCluster::address(int i) const {
  // Machines count from 1 and hosts within a block too, so .0 is not used. With 250 to a block,
  // machine 250 is host 250 of the first block and machine 251 is host 1 of the second.
  int block = (i - 1) / kMachinesPerBlock;
  return blockName(first_block_ + block) + "." + std::to_string((i - 1) % kMachinesPerBlock + 1);
}
std::string TestCluster::machineDir(int i) const { return dir_ + "/" + name(i); }
std::string TestCluster::logDir(int i) const { return machineDir(i) + "/log"; }
std::string TestCluster::spoolDir(int i) const { return machineDir(i) + "/spool"; }
std::string TestCluster::commDir(int i) const { return machineDir(i) + "/comm"; }
std::string TestCluster::executeDir(int i) const { return machineDir(i) + "/execute"; }

// writeFiles puts this same path into the admin file as the daemon's log, so waitForLog looks
// where the daemon was told to write.
std::string TestCluster::logFile(int i, const std::string& program) const {
  return logDir(i) + "/" + logName(program);
}

std::string TestCluster::starterLogs(int i) const {
  std::string all;
  // The dot matters: it picks files such as StarterLog.x and leaves out a plain StarterLog. They
  // are joined in directory order, which is not sorted.
  const std::string prefix = logName("STARTER") + ".";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(logDir(i), ec)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) all += read(e.path().string());
  }
  return all;
}

std::string TestCluster::read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string TestCluster::placePrograms() {
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator(VD_TEST_BIN_DIR, failed)) {
    if (entry.is_regular_file()) copyForAnyUser(entry.path().string(), binDir());
  }
  if (failed) return std::string("cannot list " VD_TEST_BIN_DIR ": ") + failed.message();
  return "";
}

std::string TestCluster::writeFiles() {
  hosts_ = dir_ + "/hosts";
  config_ = dir_ + "/Vandl_config";
  admin_ = dir_ + "/Vandl_admin";
  std::string why;
  std::string hosts = "# test cluster " + block_ + ".0/24" + (block_fds_.size() > 1 ? " and the blocks after it" : "") + "\n";
  // Unlisted machines still get a hosts entry and directories; they are left out only of the admin
  // stanzas and of MACHINE_LIST.
  for (int i = 1; i <= size(); ++i) hosts += address(i) + " " + name(i) + "\n";
  hosts += options_.hosts_extra;
  if (!writeFile(hosts_, hosts, why)) return why;

  auto unlisted = [&](int i) {
    for (int u : options_.unlisted)
      if (u == i) return true;
    return false;
  };
  std::string admin;
  for (int i = 1; i <= size(); ++i) {
    for (const char* sub : {"", "/log", "/spool", "/execute"}) {
      std::string d = machineDir(i) + sub;
      // The result is not checked, because after a rewrite the directories already exist and must
      // keep their contents.
      mkdir(d.c_str(), 0755);
    }
    mkdir(commDir(i).c_str(), 01777);
    chmod(commDir(i).c_str(), 01777);  // every user's starter writes here
    if (unlisted(i)) continue;
    admin += name(i) + ": type = machine\n";
    admin += "    log = " + logDir(i) + "\n    spool = " + spoolDir(i) + "\n    comm = " + commDir(i) +
             "\n    execute = " + executeDir(i) + "\n";
    for (const char* p : kClusterPrograms) {
      std::string key = p;
      for (char& c : key) c = static_cast<char>(tolower(c));
      admin += "    " + key + "_log = " + logFile(i, p) + "\n";
      admin += "    " + key + "_debug = " + options_.debug + "\n";
    }
    auto extra = options_.machine_extra.find(i);
    // This text must come right after the machine's own lines, so that it still belongs to that
    // stanza; admin_extra and cluster_stanzas follow after the last machine.
    if (extra != options_.machine_extra.end()) admin += extra->second;
  }
  admin += options_.admin_extra;
  admin += options_.cluster_stanzas;
  if (!writeFile(admin_, admin, why)) return why;

  std::string cms, machines;
  for (int c : options_.central_managers) cms += " " + name(c);
  for (int i = 1; i <= size(); ++i)
    if (!unlisted(i)) machines += " " + name(i);
  const char* munge = getenv("MUNGE_SOCKET");
  std::string config = "# test cluster " + block_ + ".0/24\n";
  config += "HOSTS_FILE = " + hosts_ + "\n";
  config += "ADMIN_FILE = " + admin_ + "\n";
  config += "CENTRAL_MANAGER_LIST =" + cms + "\n";
  config += "MACHINE_LIST =" + machines + "\n";
  config += "BIN = " + binDir() + "\n";
  if (munge != nullptr) config += std::string("MUNGE_SOCKET = ") + munge + "\n";
  config += options_.config_extra;
  if (!writeFile(config_, config, why)) return why;
  return "";
}

// Writes the files again at the same paths without signalling the running programs. The machine
// count must stay, because the address blocks were claimed for it in the constructor.
void TestCluster::rewrite(const ClusterOptions& options) {
  if (!ok()) return;
  ASSERT_EQ(options.machines, options_.machines) << "a rewrite keeps the machine count";
  options_ = options;
  std::string why = writeFiles();
  EXPECT_EQ(why, "");
}

std::vector<std::string> TestCluster::daemonArgs(int i) const { return {"-f", "-c", commDir(i)}; }

ClusterProgram* TestCluster::start(int i, const std::string& path,
                                   const std::vector<std::string>& args,
                                   const std::vector<std::string>& env, int stdin_fd) {
  if (!ok()) return nullptr;
  std::string base = std::filesystem::path(path).filename();
  // The serial number gives each start its own output file, so a restarted daemon does not
  // overwrite what the earlier run printed. The file lies in the log directory, where printLogs
  // finds it.
  std::string output = logDir(i) + "/" + base + "." + std::to_string(programs_.size() + 1) + ".out";
  // Everything the child needs is made before fork: the test process may
  // have threads, so the child only calls async-signal-safe functions.
  std::vector<std::string> argv_text = {base};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  // Inherited variables that are set again below are dropped, since a name that occurs twice may
  // resolve to either value. The comparison includes the equals sign, so an override of FOO does
  // not remove FOOBAR.
  auto overridden = [&](const char* entry) {
    for (const char* key : {"VANDL_CONFIG=", "VANDL_HOSTNAME=", "MUNGE_SOCKET="})
      if (strncmp(entry, key, strlen(key)) == 0) return true;
    for (const std::string& e : env) {
      size_t eq = e.find('=');
      if (eq != std::string::npos && strncmp(entry, e.c_str(), eq + 1) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e)
    if (!overridden(*e)) env_text.push_back(*e);
  env_text.push_back("VANDL_CONFIG=" + config_);
  env_text.push_back("VANDL_HOSTNAME=" + name(i));
  if (const char* munge = getenv("MUNGE_SOCKET")) env_text.push_back(std::string("MUNGE_SOCKET=") + munge);
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  // The pointers are taken only now that both text vectors are complete; adding another string
  // could move the earlier ones and leave pointers to freed memory.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || null < 0) {
    ADD_FAILURE() << "cannot open " << output << ": " << strerror(errno);
    if (out >= 0) close(out);
    if (null >= 0) close(null);
    return nullptr;
  }
  int in = stdin_fd >= 0 ? stdin_fd : null;
  pid_t pid = fork();
  if (pid == 0) {
    // A test program that dies must not leave its cluster running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t none;
    sigemptyset(&none);
    // A blocked signal mask survives execve; without this the program could inherit a blocked
    // SIGTERM and stop would always have to wait for its SIGKILL.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // Closes everything above standard error, including the block locks and descriptors that were
    // opened without close-on-exec. dup2 has already made 0, 1 and 2 copies that stay open across
    // execve.
    syscall(SYS_close_range, 3U, ~0U, 0U);
    execve(path.c_str(), argv.data(), envp.data());
    const char msg[] = "exec failed\n";
    ssize_t ignored = write(2, msg, sizeof msg - 1);
    (void)ignored;
    // _exit skips the exit handlers and buffered output copied from the test process, which exit
    // would run a second time.
    _exit(127);
  }
  // The close calls may change errno, so it is saved for the message. Only the descriptors opened
  // here are closed; stdin_fd remains the caller's.
  int fork_errno = errno;
  close(out);
  close(null);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(fork_errno);
    return nullptr;
  }
  auto p = std::make_unique<ClusterProgram>();
  p->pid_ = pid;
  p->machine_ = i;
  p->name_ = base;
  p->output_ = output;
  programs_.push_back(std::move(p));
  // Each program is its own heap object, so this pointer stays valid when programs_ grows. The
  // cluster owns it, and the caller must not delete it.
  return programs_.back().get();
}

ClusterProgram* TestCluster::startDaemon(int i, const std::string& path) {
  return start(i, path, daemonArgs(i));
}

// Makes the test process itself act as machine i. The environment and the loaded configuration
// belong to the whole process, so the last call decides for everything that runs in it.
std::string TestCluster::useAs(int i) {
  if (!ok()) return why_;
  setenv("VANDL_CONFIG", config_.c_str(), 1);
  setenv("VANDL_HOSTNAME", name(i).c_str(), 1);
  try {
    if (config(config_.c_str(), 0) != 0) return "cannot read " + config_;
  } catch (VdError* e) {
    std::string text = e->text();
    // The error is thrown as a pointer and belongs to the catcher, so its text is copied before it
    // is deleted.
    delete e;
    return text;
  }
  return "";
}

std::string TestCluster::waitForText(const std::string& path, const std::string& text,
                                     double seconds) {
  auto deadline = Clock::now() + secondsOf(seconds);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // The whole file is read on every pass, so text written before the call counts as found too.
    // The search comes before the deadline check, so even a wait of zero seconds looks once.
    std::string content = read(path);
    if (content.find(text) != std::string::npos) return "";
    if (Clock::now() >= deadline)
      return "waited " + std::to_string(seconds) + " s for \"" + text + "\" in " + path +
             "; it holds:\n" + tailOf(content, 4096);
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
}

std::string TestCluster::waitForLog(int i, const std::string& program, const std::string& text,
                                    double seconds) const {
  return waitForText(logFile(i, program), text, seconds);
}

std::string TestCluster::waitForPort(int i, int port, double seconds) const {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address(i).c_str(), &to.sin_addr);
  auto deadline = Clock::now() + secondsOf(seconds);
  std::string last;
  for (;;) {
    // Each attempt takes a new socket, because the state of one whose connect failed is not
    // specified. The successful connection is closed at once, so the daemon sees a client that
    // connects and sends nothing.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    last = rc == 0 ? "" : strerror(errno);
    close(fd);
    if (rc == 0) return "";
    if (Clock::now() >= deadline)
      return "waited " + std::to_string(seconds) + " s for " + address(i) + ":" +
             std::to_string(port) + " (" + name(i) + ") to accept: " + last;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void TestCluster::printLogs() const {
  if (dir_.empty()) return;
  for (int i = 1; i <= size(); ++i) {
    std::error_code ec;
    // A log directory that cannot be listed gives an empty range and is passed over, so the other
    // machines' logs are still printed.
    for (const auto& entry : std::filesystem::directory_iterator(logDir(i), ec)) {
      if (!entry.is_regular_file()) continue;
      std::cerr << "===== " << name(i) << ": " << entry.path().string() << " =====\n"
                << tailOf(read(entry.path().string())) << "\n";
    }
  }
}

}  // namespace vd_test
