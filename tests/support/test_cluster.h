// A test cluster on one host: N machines "node1" ... "nodeN" (or another
// prefix's: "c1n1" ... for a cluster of a group), each at its
// own address in a loopback block of this test (127.B.C.1 ... 127.B.C.N,
// never 127.0.0.0/24; past 250 machines in the blocks that follow), with
// a hosts file, a Vandl_config, an
// administration file whose machine stanzas carry each machine's LOG,
// SPOOL, COMM, EXECUTE and program logs, and the private munged.
//
// Programs run as real child processes, started as machine i with the
// environment a master gives its daemons (VANDL_CONFIG, VANDL_HOSTNAME,
// MUNGE_SOCKET). The cluster stops what still runs when it ends (SIGTERM,
// then SIGKILL after a bound), and when the test failed it prints every
// machine's logs and keeps its directory.
//
// A block is held through an flock'ed file under /tmp, so test programs
// that ctest runs in parallel never share one. Usage: docs/test-cluster.md.
#ifndef TESTS_SUPPORT_TEST_CLUSTER_H
#define TESTS_SUPPORT_TEST_CLUSTER_H

#include <sys/types.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vd_test {

// The programs whose N_LOG and N_DEBUG every machine stanza sets.
inline const char* const kClusterPrograms[] = {"MASTER", "SCHEDD",  "STARTD", "NEGOTIATOR",
                                               "STARTER", "KBDD", "VDPEER"};

// A block holds this many machines; a cluster may hold up to kMaxBlocks
// consecutive blocks.
constexpr int kMachinesPerBlock = 250;
constexpr int kMaxBlocks = 8;

// Fields are set one by one (designated initializers would leave the
// others to a warning): ClusterOptions o = ClusterOptions::of(3); o.x = ...
struct ClusterOptions {
  static ClusterOptions of(int machines) {
    ClusterOptions o;
    o.machines = machines;
    return o;
  }
  int machines = 4;
  // Machine i of `central_managers` (1-based) make CENTRAL_MANAGER_LIST.
  std::vector<int> central_managers = {1};
  // Lines appended to Vandl_config / to the administration file (class
  // stanzas, a "default" machine stanza, ...).
  std::string config_extra;
  std::string admin_extra;
  // Lines added to machine i's stanza ("    key = value\n" each).
  std::map<int, std::string> machine_extra;
  // Machines whose stanza is left out of the file (a machine "outside
  // the cluster" still has its hosts-file line and directories).
  std::vector<int> unlisted;
  // The debug categories of every program's log.
  std::string debug = "D_FULLDEBUG";
  // Machine i is named <prefix><i>.
  std::string prefix = "node";
  // Lines appended to the hosts file (the other clusters of a group).
  std::string hosts_extra;
  // The cluster stanzas of a group, written after admin_extra (a
  // vd_test::ClusterGroup owns it).
  std::string cluster_stanzas;
};

// The processes whose environment holds VANDL_CONFIG=`config` (and
// VANDL_HOSTNAME=`host` unless it is empty), with all their descendants,
// whatever their environment; the pids of `except` are left out.
std::vector<pid_t> processesOf(const std::string& config, const std::string& host,
                               const std::set<pid_t>& except = {});

// Waits up to `seconds` for process `pid` (any process, not only a child)
// to be stopped by a signal, as /proc shows it. True once it is; false when
// it has not stopped by then or is gone.
bool waitStopped(pid_t pid, double seconds);

// One program started by the cluster. Owned by the cluster; valid until it
// ends.
class ClusterProgram {
 public:
  pid_t pid() const { return pid_; }
  int machine() const { return machine_; }
  const std::string& name() const { return name_; }
  // Where its standard output and error go.
  const std::string& outputFile() const { return output_; }

  // True while the child runs (reaps it when it ended).
  bool running();
  // Sends `sig` when it runs.
  void signal(int sig);
  // Waits up to `seconds` for it to end. Its wait status, or -1 when it
  // still runs then.
  int waitExit(double seconds);
  // Waits up to `seconds` for it to be stopped (a daemon at its stop
  // point, docs/test-cluster.md). True once it is.
  bool waitStopped(double seconds) { return vd_test::waitStopped(pid_, seconds); }
  // SIGTERM, then SIGKILL after `seconds`; reaps it. Its wait status (the
  // SIGKILL's when it needed one). Also when it had ended already.
  int stop(double seconds = 5);
  // The wait status once it ended, else -1.
  int status() const { return status_; }

 private:
  friend class TestCluster;
  void reap(int status);
  pid_t pid_ = -1;
  int machine_ = 0;
  std::string name_;
  std::string output_;
  int status_ = -1;
  bool ended_ = false;
};

class TestCluster {
 public:
  // Takes a block, writes the files and makes each machine's directories;
  // starts the shared munged. A failure is a test failure (ok() false).
  explicit TestCluster(ClusterOptions options = {});
  // Stops every program still running; on test failure prints the logs.
  ~TestCluster();
  TestCluster(const TestCluster&) = delete;
  TestCluster& operator=(const TestCluster&) = delete;

  // True when the cluster was set up; false with the reason in why().
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  int size() const { return options_.machines; }
  std::string name(int i) const;     // "<prefix><i>", "node<i>" by default
  std::string address(int i) const;  // "127.B.C.<i>"
  // The first block's first three octets, "127.B.C". Machines 1-250 are
  // in it, 251-500 in the next block of the same B, and so on.
  const std::string& block() const { return block_; }

  const std::string& dir() const { return dir_; }
  // <dir>/bin, the configuration's BIN: every program of the build's bin/
  // (and the core library when it is shared), placed where every test
  // user can run them (vd_test::copyForAnyUser).
  std::string binDir() const { return dir_ + "/bin"; }
  const std::string& configFile() const { return config_; }
  const std::string& adminFile() const { return admin_; }
  const std::string& hostsFile() const { return hosts_; }
  std::string machineDir(int i) const;
  std::string logDir(int i) const;
  std::string spoolDir(int i) const;
  std::string commDir(int i) const;
  std::string executeDir(int i) const;
  // Machine i's log of `program`, by its log key's prefix N: the stanza
  // sets N_LOG to <log dir>/<Name>Log ("NEGOTIATOR": NegotiatorLog) for
  // each of kClusterPrograms. The starter's log gets ".<pid>".
  std::string logFile(int i, const std::string& program) const;
  // Every starter's log of machine i (each starter writes its own), one
  // after another.
  std::string starterLogs(int i) const;
  // The text of a file ("" when it cannot be read).
  static std::string read(const std::string& path);

  // Writes the files again with `options` (the same machine count and
  // block); for SIGHUP tests. A failure is a test failure.
  void rewrite(const ClusterOptions& options);
  const ClusterOptions& options() const { return options_; }

  // The arguments a master gives a daemon of machine i: -f -c <COMM>.
  std::vector<std::string> daemonArgs(int i) const;

  // Starts `path` as machine i with `args` (argument 0 is the file name of
  // `path`) and the cluster's environment plus `env` ("KEY=value").
  // Output goes to <log dir>/<name>.<n>.out; standard input is
  // `stdin_fd` (the caller keeps its own descriptor), else /dev/null. Null
  // (and a test failure) when it cannot be started.
  ClusterProgram* start(int i, const std::string& path, const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {}, int stdin_fd = -1);
  // start(i, path, daemonArgs(i)).
  ClusterProgram* startDaemon(int i, const std::string& path);

  // Makes this process machine i: VANDL_CONFIG, VANDL_HOSTNAME and
  // MUNGE_SOCKET are set and the configuration is read. "" or why not.
  std::string useAs(int i);

  // Waits up to `seconds` until `path` holds `text`. "" when it does, else
  // what was waited for, with the file's end.
  static std::string waitForText(const std::string& path, const std::string& text,
                                 double seconds = 20);
  // Waits until machine i's log of `program` holds `text`.
  std::string waitForLog(int i, const std::string& program, const std::string& text,
                         double seconds = 20) const;
  // Waits until a TCP connection to machine i's `port` is accepted. "" or
  // what was waited for. (The daemon sees a bare connect-and-close.)
  std::string waitForPort(int i, int port, double seconds = 20) const;

  // Prints every machine's log and output files to standard error.
  void printLogs() const;

  // Whole machines under their masters (test_cluster_machines.cc). The
  // configuration must name the programs (MASTER, SCHEDD, ...); the
  // cluster stops every machine started this way at its end: vdctl stop,
  // then signal 9 to whatever of the cluster is left.

  // Runs `vdctl <words>` as machine i (as root) and waits for it at most
  // `seconds`. "" when it ended with 0, else why, with its output.
  std::string vdctl(int i, const std::vector<std::string>& words, double seconds = 60);
  // `vdctl start` (or `words`, such as {"start", "drained"}) on machine i.
  std::string startMachine(int i, const std::vector<std::string>& words = {"start"});
  // `vdctl stop` on machine i, then waits until no process of machine i
  // runs. "" or what is still running.
  std::string stopMachine(int i, double seconds = 60);
  // Waits at most `seconds` until the central manager in use, asked from
  // machine `from`, shows the machine daemons of `startds` not "Down" and
  // the queue daemons of `schedds` "Avail" (cluster_ready). "" or its last
  // answer.
  std::string waitReady(const std::vector<int>& startds, const std::vector<int>& schedds,
                        double seconds = 120, int from = 1);
  // The processes of this cluster: each whose environment names this
  // cluster's configuration (and machine i's host name when i > 0), with
  // every descendant of theirs (a job's processes). The test process and
  // its own children started by start() are not counted.
  std::vector<pid_t> processes(int i = 0) const;
  // SIGKILL to every process of the cluster. The count killed.
  int killLeftovers();
  // The file name of the program `pid` runs ("Vandl_schedd"), "" when it
  // is gone.
  static std::string programOf(pid_t pid);
  // The oldest process of machine i that runs `program`; -1 when none.
  pid_t daemonPid(int i, const std::string& program) const;

 private:
  std::string takeBlock();
  // Fills binDir(); "" or what could not be placed.
  std::string placePrograms();
  std::string writeFiles();
  void stopMachines();

  ClusterOptions options_;
  std::string why_;
  static std::string blockName(int n);
  std::string block_;
  int first_block_ = 0;          // the index of block_ among the 254 * 256
  std::vector<int> block_fds_;   // one lock per block held
  std::string dir_;
  std::string config_;
  std::string admin_;
  std::string hosts_;
  std::vector<std::unique_ptr<ClusterProgram>> programs_;
  std::vector<int> started_machines_;
};

}  // namespace vd_test

#endif
