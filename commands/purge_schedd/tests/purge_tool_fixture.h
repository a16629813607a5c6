// The purge tool as a program against scripted peers: a test cluster whose
// node1 runs the tool and a scripted central manager, node2 is the failed
// queue daemon (nothing runs there), and node3 and node4 are machine
// daemons, scripted or absent. Mail goes to a capture program that files
// it under <cluster>/mail/<addressee>.
#ifndef COMMANDS_PURGE_SCHEDD_TESTS_PURGE_TOOL_FIXTURE_H
#define COMMANDS_PURGE_SCHEDD_TESTS_PURGE_TOOL_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include "commands/tests/command_run.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "tests/support/vdpeer_process.h"

namespace purge_test {

class PurgeToolTest : public vd_test::TestUsersTest {
 protected:
  // Builds the cluster: `scale` is TIMER_SCALE (the tool's ten minutes
  // divided by it), `configExtra` more lines of Vandl_config. "" or why
  // not.
  std::string makeCluster(int scale, const std::string& configExtra = "");
  vd_test::TestCluster& cluster() { return *cluster_; }

  // Writes `text` as <cluster>/name, readable by everyone; its path.
  std::string file(const std::string& name, const std::string& text);
  // A machine item: node `name`, the queue daemon fenced and in `state`
  // (7 Down, 0 Avail), and `extra` lines ("run_class = ...").
  std::string machine(const std::string& name, bool fenced, int scheddState, const std::string& extra = "");
  // The machines of a purge of node2: node2 fenced and Down, node3 and
  // node4 with their machine daemons.
  std::string machines();
  // A job item of node2 owned by vdtest1, one step per entry of `on`
  // ("node3+node4" for a step on both; "" for a step without machines),
  // every step mailed always.
  std::string job(int number, const std::vector<std::string>& on);

  // The scripted central manager on node1, answering the machine query
  // with `machineItems` and the job query with `jobItems` (both followed
  // by the ending integer), and the step reports with 1.
  vd_test::VdPeerProcess* centralManager(const std::string& machineItems, const std::string& jobItems);
  // A scripted machine daemon as node i: its 16 answered by `purgeRule`
  // (the rule's tail after "read str,int,eor"), its 17 read and not
  // answered.
  vd_test::VdPeerProcess* machineDaemon(int i, const std::string& purgeRule = "answer int:1");
  // A vdpeer as node i that only sends (`args`: --user NAME).
  vd_test::VdPeerProcess* sender(int i, const std::vector<std::string>& args = {});

  // Runs vdpurgeschedd `args` as node1 and as test user `user` (-1 root).
  vd_test::CommandResult purge(const std::vector<std::string>& args = {"-h", "node2"}, int user = -1,
                               double seconds = 120);
  // The same, left running.
  std::unique_ptr<vd_test::RunningCommand> startPurge(const std::vector<std::string>& args = {"-h", "node2"},
                                                      int user = -1);

  // The tool's port, from the first 16 `startd` read; 0 when none came.
  static int toolPort(vd_test::VdPeerProcess& startd, double seconds = 60);
  // Lines of `peer` for exchanges of `code` coming in.
  static std::vector<std::string> received(const vd_test::VdPeerProcess& peer, int code);
  // Sends JobStatus 63 for `stepId` from `peer` to the tool at `port`
  // with a Status in state `state` (a name: Removed, Running); the
  // answer's line.
  static std::string sendStatus(vd_test::VdPeerProcess& peer, int port, const std::string& stepId,
                                const std::string& statusFile, std::string* why = nullptr);
  // A status file of `state` (written into the cluster).
  std::string status(const std::string& state);

  // The mails filed for `addressee`.
  std::string mail(const std::string& addressee = "vdtest1") const;

 private:
  std::unique_ptr<vd_test::TestCluster> cluster_;
  std::vector<std::unique_ptr<vd_test::VdPeerProcess>> peers_;
  int files_ = 0;
};

// The usage text, as it prints.
extern const char kUsage[];

// `text` without the library's line on TIMER_SCALE (a test cluster's
// configuration sets it).
std::string withoutScaleNote(const std::string& text);

}  // namespace purge_test

#endif
