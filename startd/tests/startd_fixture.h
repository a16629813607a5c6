// A machine daemon under test: a two-machine test cluster whose node2 runs
// the real Vandl_startd and whose node1 is this test process, playing the
// queue daemon (a scripted peer on node1's SCHEDD_STATUS_PORT that records
// every report) and sending the orders from node1's address. STARTER is a
// wrapper script that execs the stand-in starter with this test's script
// and record file.
#ifndef STARTD_TESTS_STARTD_FIXTURE_H
#define STARTD_TESTS_STARTD_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/scripted_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"

class Job;

namespace startd_test {

// One report the scripted queue daemon received.
struct Report {
  int command = 0;
  std::string stepId;
  int dispatchTime = 0;
  int state = -1;  // the Status's code (63, 60)
  int exitStatus = 0;  // the Status's wait status of the step's program
  int startTime = 0;
  std::string message;  // the Status's messages, or the 93 record's
  int event = -1;  // 93
  int returnCode = 0;  // 93: the checkpoint's result
};

// One StartdUpdate 170 the scripted central manager received.
struct Update {
  std::string name;
  std::string state;
  int running = 0;
  double load = -1;
  int cpus = 0;
  long long disk = -1, realMemory = -1, totalMemory = -1, freeMemory = -1, virtualMemory = -1;
  int keyboardIdle = -1;
  std::string arch, opsys;
  int maxStarters = 0;
  int startdFlag = -1;
  std::vector<std::string> steps;
  // Run class name -> "slots/used/flags:id,id".
  std::map<std::string, std::string> classes;
  std::string start;  // the START text
};

// The stand-in as a file any user may run: the build tree may sit where a
// test user cannot reach (under root's home), the cluster's directory not.
std::string standinForAnyUser(vd_test::TestCluster& cluster);
// Runs the stand-in's --send mode as machine `machine` and `uid` (and
// `gid`; 0 stays root), towards node2's machine daemon; its output.
std::string sendAs(vd_test::TestCluster& cluster, int machine, uid_t uid, gid_t gid, const std::string& how,
                   int command, const std::string& arg);

class StartdTest : public vd_test::TestUsersTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the starter script (one line per command of the stand-in).
  void script(const std::string& text);
  // Starts the machine daemon with `extraArgs` after -f -c <comm>; lines
  // of `stanza` go into node2's machine stanza. "" or why not.
  std::string startStartd(const std::string& stanza = "", const std::vector<std::string>& extraArgs = {});

  // A job of node1 for node2: job `number`, one step (or `steps`),
  // dispatched at `dispatch`, owned by vdtest1, with node2's Status unless
  // `forMachine` names another machine.
  Job* makeJob(int number, int dispatch, int steps = 1, const char* forMachine = "node2");
  // Sends a JobStart (taking `job` over) from node1; the answer, or -99
  // when none could be read (the connection closed).
  int jobStart(Job* job);
  // Sends order `command` with the step id (and for 55 the time); the
  // answer when the order has one, -99 when none could be read, 0 for
  // orders without one.
  int order(int command, const std::string& stepId, int dispatchTime = 0);

  // Waits until the record holds `text`. "" or what was waited for.
  std::string waitRecord(const std::string& text, double seconds = 30);
  std::string record();
  // The number of record lines beginning with `prefix`.
  int recordCount(const std::string& prefix);
  // Waits until `n` reports of `command` arrived.
  std::string waitReports(int command, int n, double seconds = 30);
  std::vector<Report> reports();
  std::vector<Report> reports(int command);
  std::vector<Report> reportsOf(int command, const std::string& stepId);
  // Waits up to `seconds` until pred() holds. "" or what was waited for.
  std::string waitFor(const std::function<bool()>& pred, double seconds = 30);
  // Sends a checkpoint order for `stepId`; its answer, -99 without one.
  int ckptOrder(const std::string& stepId);

  std::string stepIdOf(int number) { return "node1." + std::to_string(number) + ".0"; }

  // The scripted central manager on node1's NEGOTIATOR_STREAM_PORT,
  // recording each 170 and 171. "" or why not.
  std::string startCollector();
  std::vector<Update> updates();
  int shutdowns();
  // Waits until an update (the `from`-th or a later one) satisfies
  // `pred`; that update, or a failure with what was waited for.
  ::testing::AssertionResult waitUpdate(const std::function<bool(const Update&)>& pred, Update* got = nullptr,
                                        double seconds = 30, size_t from = 0);
  // An order of node2's master (sent as root from machine 2).
  std::string masterOrder(int command, const std::string& arg = "-") {
    return sendAs(*cluster_, 2, 0, 0, "tcp", command, arg);
  }

  std::unique_ptr<vd_test::TestCluster> cluster_;
  std::unique_ptr<vd_test::ScriptedPeer> schedd_;
  vd_test::TempDir files_;
  vd_test::ClusterProgram* startd_ = nullptr;
  // The answer the queue daemon gives each 63 (1 unless a test says).
  int status_answer_ = 1;
  std::unique_ptr<vd_test::ScriptedPeer> collector_;
  std::mutex mu_;
  std::vector<Report> reports_;
  std::vector<Update> updates_;
  int shutdowns_ = 0;
};

}  // namespace startd_test

#endif
