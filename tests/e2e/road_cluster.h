// A whole cluster for the end-to-end tests: a vd_test::TestCluster whose
// machines run under their masters with the real daemons of build/bin/,
// started with vdctl, each machine with its own history file, and a mail
// program that files every mail under <cluster dir>/mail/<addressee>.
// Commands run as a machine and as a test user, the way a user runs them
// from a shell there.
#ifndef TESTS_E2E_ROAD_CLUSTER_H
#define TESTS_E2E_ROAD_CLUSTER_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands/tests/command_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"

namespace vd_e2e {

struct RoadSpec {
  int machines = 1;
  std::vector<int> central_managers = {1};
  // Machines that run a machine daemon and a queue daemon.
  std::vector<int> startds = {1};
  std::vector<int> schedds = {1};
  // Slots of the class "small" each machine daemon offers.
  int slots = 8;
  // Divides the daemons' intervals; keep it small where a starter's
  // retry window must outlast a daemon's restart.
  int timer_scale = 10;
  std::string config_extra;
  // Every program's debug flags; empty: the cluster's own (D_FULLDEBUG
  // unless its options say otherwise).
  std::string debug;
  // Stanzas added to the administration file after the class "small".
  std::string admin_extra;
  // Lines added to machine i's stanza ("    key = value\n").
  std::map<int, std::string> machine_extra;
};

// How often `what` occurs in `text` (a marker line per run of a step).
size_t countOf(const std::string& text, const std::string& what);
// The job id vdsubmit's output names ("node1.3"), "" when it failed.
std::string submittedJob(const vd_test::CommandResult& r);
// The state column of the row that lists `step` in vdq's standard or -x
// listing (both start with id, owner, date, time, state); "" when none does.
std::string stateOf(const std::string& listing, const std::string& step);
// The block of `step` in a long listing, up to the next block or the
// summary line; "" when there is none.
std::string blockOf(const std::string& listing, const std::string& step);

// Shell lines for a step's script that wait until the file `path` exists,
// at most five minutes: a test holds its steps running until it has seen
// what it waits for, however slowly this machine runs.
std::string waitForFile(const std::string& path);

class RoadCluster {
 public:
  explicit RoadCluster(const RoadSpec& spec = {});
  // The same on a cluster made by the caller (a member of a
  // vd_test::ClusterGroup), which outlives this object; its options stay,
  // the road's are added to them. `rewrite` writes the cluster's files
  // with the options (null: TestCluster::rewrite).
  RoadCluster(vd_test::TestCluster& cluster, const RoadSpec& spec,
              const std::function<void(const vd_test::ClusterOptions&)>& rewrite = nullptr);
  RoadCluster(const RoadCluster&) = delete;
  RoadCluster& operator=(const RoadCluster&) = delete;

  vd_test::TestCluster& cluster() { return cluster_; }
  const RoadSpec& spec() const { return spec_; }
  // "" when the files were written; else why not.
  const std::string& why() const { return why_; }

  // vdctl start on every machine, then waits until cluster_ready says
  // the cluster is ready. "" or why not.
  std::string start(double seconds = 120);

  // A folder every test user may use (the job files, their output).
  const std::string& work() const { return work_.path(); }
  // Writes `text` as work()/name, readable by everyone.
  std::string write(const std::string& name, const std::string& text, int mode = 0644);

  // Runs build/bin/<program> `args` as machine i and as test user `user`
  // (its uid and gid; -1 for root) in work(), with `env` ("KEY=value",
  // winning over the run's own) added to its environment.
  vd_test::CommandResult run(int i, int user, const std::string& program, const std::vector<std::string>& args,
                             double seconds = 60, const std::vector<std::string>& env = {});
  // The same for the program at `path`, which need not be in bin/.
  vd_test::CommandResult runPath(int i, int user, const std::string& path, const std::vector<std::string>& args,
                                 double seconds = 60, const std::vector<std::string>& env = {});

  // Machine i's job history file, and its records as history_print
  // prints them ("" when there is no file).
  std::string historyFile(int i) const;
  std::string history(int i) const;
  // Waits up to `seconds` until machine i's history holds a record of
  // every one of `jobs` (one-step jobs whose step notes a line in
  // work()/marker at its start), then checks that each has exactly one
  // record, its step completed with code 0, and exactly one marker line
  // (no step ran twice). "" or what is wrong, with the history and the
  // marker.
  std::string eachEndedOnce(int i, const std::vector<std::string>& jobs, double seconds = 600) const;
  // The mails filed for `addressee`, as one text.
  std::string mail(const std::string& addressee) const;
  // The files in machine i's spool whose name starts with `prefix`.
  std::vector<std::string> spoolFiles(int i, const std::string& prefix = "") const;

 private:
  // Adds the files and settings that need the cluster's folder to `o` and
  // writes the cluster's files.
  void setUp(vd_test::ClusterOptions o, const std::function<void(const vd_test::ClusterOptions&)>& rewrite);

  RoadSpec spec_;
  std::unique_ptr<vd_test::TestCluster> own_;  // null on a caller's cluster
  vd_test::TestCluster& cluster_;
  vd_test::TempDir work_;
  std::string why_;
};

}  // namespace vd_e2e

#endif
