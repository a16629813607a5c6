// One simulated machine for the master's daemon-level tests: a temporary
// directory with its configuration, a hosts file giving the machine its
// own loopback address, daemon programs that are vdpeer (each start
// recorded with its arguments and pid; it exits, dies by a signal, ignores
// SIGTERM, sends or stays up as its script says, docs/vdpeer.md) and a
// mail program that captures every mail. The real Vandl_master runs
// against it; a test may point a daemon's key at the real program.
#ifndef MASTER_TESTS_MASTER_CLUSTER_H
#define MASTER_TESTS_MASTER_CLUSTER_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace mst_test {

// A program's run: exit status (128 + n for signal n), standard output and
// error.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `argv` with `env` added to the environment; waits for it at most
// `timeout_ms`. Output that arrives after the program itself ended (its
// background child) is collected for a short while only.
RunResult runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     int timeout_ms = 30000, uid_t uid = 0, gid_t gid = 0);

// Polls `cond` every 20 ms for at most `timeout_ms`; true once it holds.
bool waitUntil(const std::function<bool()>& cond, int timeout_ms = 10000);

// The path of a program built into build/bin/.
std::string binPath(const std::string& name);

class MasterMachine {
 public:
  // `address` is the machine's loopback address, `name` its host name;
  // `peers` more (address, name) lines for the hosts file.
  MasterMachine(const std::string& address, const std::string& name = "node1",
                const std::vector<std::pair<std::string, std::string>>& peers = {});
  ~MasterMachine();

  // Configuration lines that replace or add keys (written on configure()).
  void set(const std::string& key, const std::string& value) { keys_[key] = value; }
  void unset(const std::string& key) { keys_.erase(key); }
  // The administration file's text.
  void setAdmin(const std::string& text) { admin_ = text; }
  // Writes the configuration files.
  void configure();

  const std::string& dir() const { return dir_.path(); }
  const std::string& name() const { return name_; }
  const std::string& address() const { return address_; }
  std::string configPath() const { return dir_.file("Vandl_config"); }
  std::string logPath() const { return dir_.file("log/MasterLog"); }
  std::string log() const;
  std::map<std::string, std::string> env() const;

  // Runs Vandl_master with `args` (background unless -f comes first).
  RunResult start(const std::vector<std::string>& args = {}, int timeout_ms = 30000);
  // The running master's pid (found by its configuration path), -1 none.
  pid_t masterPid() const;
  bool masterRunning() const { return masterPid() > 0; }
  // SIGTERM to the master, then waits for it and its daemons (SIGKILL
  // after the bound).
  void stop();

  // The stand-in daemons, by short name ("schedd", "startd",
  // "negotiator", "kbdd"). Their vdpeer script for the next start: ""
  // stays up; "exit N", "die N", "ignore TERM", sends...
  void setScript(const std::string& daemon, const std::string& script);
  // The stand-in's JSON lines so far (every start).
  std::string json(const std::string& daemon) const;
  // Every start of `daemon`: "pid args..." lines.
  std::vector<std::string> starts(const std::string& daemon) const;
  // The pid of the last start of `daemon`, -1 when none.
  pid_t daemonPid(const std::string& daemon) const;
  // Waits until `daemon` has been started `count` times.
  bool waitStarts(const std::string& daemon, size_t count, int timeout_ms = 60000) const;

  // The captured mails, in order.
  std::vector<std::string> mails() const;

  // `path` copied where any user may run it (the build tree may sit where
  // an ordinary user cannot reach, under root's home): for programs a test
  // runs as another user.
  std::string copyForAnyUser(const std::string& path) const;

 private:
  std::string stubFile(const std::string& daemon, const char* suffix) const;

  int block_fd_ = -1;  // the flock on this address's /24 (test-cluster convention)
  std::string address_;
  std::string name_;
  std::vector<std::pair<std::string, std::string>> peers_;
  vd_test::TempDir dir_;
  std::map<std::string, std::string> keys_;
  std::string admin_;
};

// True when `pid` runs (and is not a zombie).
bool processAlive(pid_t pid);

}  // namespace mst_test

#endif
