/*
 * Builds a one-node cluster in a temporary directory and runs the starter program against it as a
 * child process. SetUp makes the directories and helper scripts, and writeConfig then saves the
 * configuration and loads it into the test process too. start() passes the path of that file to
 * the child through VANDL_CONFIG, so a changed configuration must be written before the start. The
 * returned pid is the key to everything else: the exit code, the log and the socket are all found
 * through it.
 */
#include "starter/tests/starter_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "vdapi/config/configuration.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_list.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/resolver.h"
#include "vdapi/queue/outbound_connection.h"

namespace vd_test {

void StarterCluster::SetUp() {
  program_ = VD_STARTER_PROGRAM;
  comm_ = dir_.file("comm");
  spool_ = dir_.file("spool");
  ASSERT_EQ(::mkdir(comm_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(spool_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((spool_ + "/starter_status").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir_.file("log").c_str(), 0755), 0);
  // Open to all whatever the umask: the mail program runs as nobody when
  // the sender user does not exist here.
  ASSERT_EQ(::mkdir(dir_.file("mail").c_str(), 01777), 0);
  // mkdir lets the umask take bits away, for example 01777 with umask 022 becomes 01755. chmod is
  // not subject to it and sets the full mode.
  ASSERT_EQ(::chmod(dir_.file("mail").c_str(), 01777), 0);
  dir_.write("hosts", "127.31.0.1 node1\n");
  // $$ is the pid of the shell running the script, so each mail gets a file of its own and mails()
  // can count them.
  dir_.write("mail.sh", "#!/bin/sh\ncat > " + dir_.file("mail") + "/mail.$$\n", 0755);
  writeConfig();
}

void StarterCluster::TearDown() {
  vd::clearConfig();
  // setHostsFile returns a pointer that the caller has to delete; passing null leaves no hosts
  // file set for the next test.
  delete vd::setHostsFile(nullptr);
}

// May be called again by a test: the file is written anew and reloaded. Extra text must end its
// own lines and comes last.
void StarterCluster::writeConfig(const std::string& extra) {
  std::string text = "HOSTS_FILE = " + dir_.file("hosts") +
                     "\n"
                     "HOSTNAME = node1\n"
                     "MACHINE_LIST = node1\n"
                     "COMM = " + comm_ + "\n" +
                     "SPOOL = " + spool_ + "\n" +
                     "STARTER_LOG = " + dir_.file("log/StarterLog") + "\n" +
                     "STARTER_DEBUG = D_STARTER D_FULLDEBUG D_DAEMON\n"
                     "STARTD_STREAM_PORT = 1\n"
                     "TIMER_SCALE = 100\n"
                     "POLLING_FREQUENCY = 1\n"
                     "VANDL_ADMIN = root\n"
                     "MAIL = " + dir_.file("mail.sh") + "\n" + extra;
  config_ = dir_.write("Vandl_config", text);
  // The test side reads the same configuration (hosts, machine names).
  config(config_.c_str(), 0);
}

pid_t StarterCluster::start(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow the strings in args, which live until execv has replaced the child. execv
  // needs the closing null.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string out = dir_.file("stdout");
  std::string cfg = config_;
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    setenv("VANDL_CONFIG", cfg.c_str(), 1);
    // A signal mask survives both fork and exec. Clearing it lets SIGTERM, SIGINT and SIGQUIT
    // reach the starter whatever the test process has blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, and 127 shows up in waitExit.
    _exit(127);
  }
  return pid;
}

int StarterCluster::waitExit(pid_t pid, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    int status = 0;
    // Works for direct children only, and once for each pid, since a successful call reaps the
    // child. For another pid waitpid returns -1 and the loop runs on to the deadline.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A child killed by SIGKILL, signal 9, gives 137.
      return 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the starter " << pid << " did not end within " << seconds << " s; its log:\n" << logOf(pid);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string StarterCluster::logPath(pid_t pid) const { return dir_.file("log/StarterLog." + std::to_string(pid)); }

std::string StarterCluster::logOf(pid_t pid) const { return TempDir::read(logPath(pid)); }

bool StarterCluster::waitLog(pid_t pid, const std::string& text, int seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // A log that does not exist yet reads as empty, so waiting may begin right after start().
    if (logOf(pid).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::unique_ptr<vd::OutboundConnection> StarterCluster::connectStarter(pid_t pid, std::string* why) {
  string reason;
  auto c = vd::OutboundConnection::openUnix(starterSocket(pid).c_str(), 10, &reason);
  if (!c && why) *why = reason.c_str();
  if (c) c->setTimeout(10);
  return c;
}

bool StarterCluster::waitSocket(pid_t pid, int seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::access(starterSocket(pid).c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<std::string> StarterCluster::mails() const {
  std::vector<std::string> out;
  DIR* d = opendir(dir_.file("mail").c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    // Skips "." and "..". readdir promises no order, so callers should not rely on which mail
    // comes first.
    if (e->d_name[0] == '.') continue;
    out.push_back(TempDir::read(dir_.file("mail/" + std::string(e->d_name))));
  }
  closedir(d);
  return out;
}

// The caller owns the job and deletes it. The job number 45 and step number 0 are fixed and agree
// with the default id; another stepId changes the id alone.
Job* StarterCluster::makeJob(int mode, int taskCount, const std::string& stepId) {
  Job* job = new Job();
  job->setScheddHost(string("node1"));
  job->setNumber(45);
  job->setName(string("payroll"));
  Credential* cred = new Credential();
  cred->setIdentity(string("root"), 0, string("root"), 0);
  job->setCredential(cred);
  JobStep* step = new JobStep();
  step->setId(string(stepId.c_str()));
  step->setNumber(0);
  step->setMode(mode);
  step->setStartdTaskCount(taskCount);
  Status* status = new Status();
  status->state(Status::PENDING);
  step->machineList().addMachine(dynamic_cast<VdMachine*>(Machine::get_machine("node1")), status);
  job->stepList().addStep(step);
  return job;
}

}  // namespace vd_test
