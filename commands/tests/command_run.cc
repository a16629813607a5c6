/*
 * Starts a command with a prepared environment and three pipes, then gathers its output and its
 * ending. The constructor forks, executes and writes the input; finish polls both outputs until
 * they close or the deadline passes, then reaps the process, killing it if it still runs. A
 * descriptor of -1 means closed. Once finish has reaped the process, another call returns an empty
 * result with status -1.
 */
#include "commands/tests/command_run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"

extern char** environ;

namespace vd_test {

namespace {

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Keys the run sets itself, dropped from the test's environment.
bool ownKey(const char* entry) {
  // The equals sign is part of each key, so "TZ=" drops TZ=CET but keeps TZDIR=/x.
  static const char* const kKeys[] = {"VANDL_CONFIG=", "VANDL_HOSTNAME=", "NLSPATH=", "VD_CLUSTER_LIST=",
                                      "TZ=", "LC_ALL=", "LANG="};
  for (const char* k : kKeys) {
    if (strncmp(entry, k, strlen(k)) == 0) return true;
  }
  return false;
}

}  // namespace

std::string builtCatalogue() { return VD_BUILT_CATALOGUE; }

namespace {

// `path` as a file any user may run, in the cluster's directory.
std::string copyForAnyUser(const TestCluster& cluster, const std::string& path) {
  return vd_test::copyForAnyUser(path, cluster.dir() + "/bin");
}

}  // namespace

RunningCommand::RunningCommand(const TestCluster& cluster, int machine, const std::string& path,
                               const CommandSpec& spec) {
  const std::string program = spec.uid != 0 ? copyForAnyUser(cluster, path) : path;
  // The caller's entries first: getenv takes the first of a name.
  std::vector<std::string> env = spec.env;
  for (char** e = environ; *e; e++) {
    if (!ownKey(*e)) env.push_back(*e);
  }
  env.push_back("VANDL_CONFIG=" + cluster.configFile());
  env.push_back("VANDL_HOSTNAME=" + cluster.name(machine));
  env.push_back("TZ=UTC");
  env.push_back("LC_ALL=C");
  // Otherwise the command sees no NLSPATH unless spec.env gives one, as the test's own was dropped
  // above.
  if (spec.catalogue) env.push_back("NLSPATH=" + builtCatalogue());

  std::vector<std::string> args;
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is kept.
  args.push_back(path.substr(path.rfind('/') + 1));
  for (const std::string& a : spec.args) args.push_back(a);

  int in[2], out[2], err[2];
  // The copies dup2 makes do not carry the close-on-exec flag, so the command keeps only
  // descriptors 0 to 2 of these pipes. If it inherited in[1], it would never see the end of its
  // own input.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  // Prepared before the fork: the child only calls what is safe there.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) _exit(126);
    if (spec.uid != 0) {
      // The groups go first: after setuid to an ordinary user the process may no longer change
      // them.
      if (setgroups(0, nullptr) != 0 || setgid(spec.gid) != 0 || setuid(spec.uid) != 0) _exit(126);
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // With the parent's copies of the child's ends closed, the outputs can reach end of file when
  // the command ends.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // Standard input is small in these tests: it fits the pipe.
  if (!spec.input.empty()) {
    ssize_t put = write(in_, spec.input.data(), spec.input.size());
    (void)put;
  }
  if (!spec.holdInput) closeInput();
}

RunningCommand::~RunningCommand() {
  // With zero seconds the deadline has already passed, so a command still running is killed and
  // reaped at once.
  if (!done_) finish(0);
  closeInput();
}

void RunningCommand::signal(int sig) {
  // After finish the pid has been reaped and may belong to another process.
  if (pid_ > 0 && !done_) kill(pid_, sig);
}

void RunningCommand::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

CommandResult RunningCommand::finish(double seconds) {
  CommandResult r;
  if (pid_ <= 0 || done_) return r;
  double end = now() + seconds;
  while (out_ >= 0 || err_ >= 0) {
    pollfd fds[2];
    int n = 0;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    int left = static_cast<int>((end - now()) * 1000);
    if (left <= 0) break;
    int got = poll(fds, static_cast<nfds_t>(n), left);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (int i = 0; i < n; i++) {
      // A hang-up sets revents too; read then returns what is left and at last 0, which closes
      // that stream.
      if (!fds[i].revents) continue;
      char buffer[8192];
      ssize_t k = read(fds[i].fd, buffer, sizeof buffer);
      bool isOut = fds[i].fd == out_;
      if (k <= 0) {
        close(fds[i].fd);
        (isOut ? out_ : err_) = -1;
      } else {
        (isOut ? r.out : r.err).append(buffer, static_cast<size_t>(k));
      }
    }
  }
  int status = 0;
  // Closed outputs do not prove that the process has ended, so it is checked every 10 ms until the
  // same deadline.
  pid_t got = waitpid(pid_, &status, WNOHANG);
  while (got == 0 && now() < end) {
    usleep(10000);
    got = waitpid(pid_, &status, WNOHANG);
  }
  if (got != pid_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    r.status = -1;
  } else if (WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A command ended by signal 15 gives 143, as in a shell.
    r.status = 128 + WTERMSIG(status);
  }
  for (int* fd : {&out_, &err_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  done_ = true;
  return r;
}

CommandResult runCommand(const TestCluster& cluster, int machine, const std::string& path, const CommandSpec& spec,
                         double seconds) {
  RunningCommand run(cluster, machine, path, spec);
  return run.finish(seconds);
}

CommandSpec asTestUser(int user, const std::vector<std::string>& args, const std::string& dir) {
  const TestUser& u = testUser(user);
  CommandSpec s;
  s.args = args;
  s.uid = u.uid;
  s.gid = u.gid;
  if (!dir.empty()) {
    s.cwd = dir;
    s.env = {"TMPDIR=" + dir};
  }
  return s;
}

std::string withoutStamps(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, end - at);
    // Only the separators are tested, not the digits: "03/14 09:26:53 ready" loses 15 characters
    // and leaves "ready". Other lines pass unchanged, as does a missing final newline.
    bool stamped = line.size() >= 15 && line[2] == '/' && line[5] == ' ' && line[8] == ':' && line[11] == ':' &&
                   line[14] == ' ';
    out += stamped ? line.substr(15) : line;
    at = end;
  }
  return out;
}

}  // namespace vd_test
