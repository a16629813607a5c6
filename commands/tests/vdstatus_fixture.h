// The cluster every vdstatus golden runs against: the real central manager
// on node1 of six machine stanzas, and one vdpeer per reporting machine
// that sends that machine's fixed reports (170 as its machine daemon, 19
// as its queue daemon). node1 runs only the central manager; node2-node4
// report; node5 is submit_only; node6 never reports. vdstatus runs as
// vdtest1 on node1, once with and once without the built catalogue, and
// its bytes are compared with golden/vdstatus/ (VD_UPDATE_GOLDEN=1
// rewrites them). The vdq -s goldens of scripted adapters use the same
// cluster, their own folder and vdq.
#ifndef COMMANDS_TESTS_VDSTATUS_FIXTURE_H
#define COMMANDS_TESTS_VDSTATUS_FIXTURE_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands/tests/command_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "tests/support/vdpeer_process.h"

class VdMachine;

namespace vd_test {

extern const char kVdstatus[];
// How long one vdstatus run may take: a run ends in well under a second,
// but a machine shared by many test runs can stall a process far longer.
constexpr double kVdstatusRunSeconds = 120;

class VdstatusFixture : public TestUsersTest {
 protected:
  void TearDown() override;

  // The six machines with `config` and `admin` added and `machineExtra`
  // in the stanzas (node5's submit_only comes first). The central manager
  // is started on machine `cm` unless it is 0.
  void startCluster(const std::string& config = "", const std::string& admin = "",
                    std::map<int, std::string> machineExtra = {}, int cm = 1,
                    std::vector<int> centralManagers = {1});

  // Machine i's machine daemon reports the machine file `lines` (after its
  // name), then the central manager shows the report.
  void startdReport(int i, const std::string& lines);
  // Machine i's queue daemon reports its 13 figures (VD_MachineScheddFigures
  // order), then the central manager shows them.
  void scheddReport(int i, const std::string& figures);
  // Machine i's machine daemon says it ends (171): it shows "Down".
  void startdShutdown(int i);

  // vdstatus `args` as vdtest1 on node1, without and with the catalogue;
  // the two must agree. The run without is returned.
  CommandResult run(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  // The same for the program at `path` (another command of bin/).
  CommandResult runProgram(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {});
  // The run's output, error and status against golden/<golden_folder_>/<name>.*;
  // a "TimeStamp = <date>" line must lie within [from, to] and is
  // compared as a marker.
  void expectGolden(const std::string& name, const CommandResult& r, long from = 0, long to = 0);

  // Machine i's vdpeer, started on first use.
  VdPeerProcess& peerOf(int i);

  std::unique_ptr<TestCluster> cluster_;
  ClusterProgram* cm_ = nullptr;
  TempDir work_;
  std::string golden_folder_ = "vdstatus";

 private:
  std::string waitShown(int i, const std::function<bool(VdMachine*)>& shown, const std::string& what);
  std::map<int, std::unique_ptr<VdPeerProcess>> peers_;
  std::string cm_host_;  // where the reports go
  int files_ = 0;
};

}  // namespace vd_test

#endif
