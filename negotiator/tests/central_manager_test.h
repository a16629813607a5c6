// The central manager as a real process on a test cluster, with vdpeer
// processes playing the machine daemons, the queue daemons, the masters
// and the commands: the fixture the central manager's process tests share.
#ifndef NEGOTIATOR_TESTS_CENTRAL_MANAGER_TEST_H
#define NEGOTIATOR_TESTS_CENTRAL_MANAGER_TEST_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "negotiator/tests/cm_process.h"
#include "tests/support/test_cluster.h"
#include "tests/support/vdpeer_process.h"

namespace vd_test {

// A Sky Loom description of a two-by-one-by-one machine with two base
// partitions and two partitions.
inline const char kSkyloom[] =
    "# a two-by-one-by-one machine\n"
    "machine loom 2 1 1 4 4 4\n"
    "bp B00 0 0 0 0 P1 4\n"
    "bp B10 1 0 0 0\n"
    "nodecard B00 N0 0 1 P1 4\n"
    "switch S0 B00 0 0\n"
    "port S0 1 2\n"
    "wire W0 S0 1 S1 2 0\n"
    "partition P1 4 alice B00 N0\n"
    "partition P2 1 bob B10\n";

class CentralManagerTest : public ::testing::Test {
 protected:
  // node1 runs the central manager; node2-node4 are configured, node5 is
  // outside the cluster.
  void startCluster(ClusterOptions o = ClusterOptions::of(5)) {
    if (o.unlisted.empty()) o.unlisted = {5};
    o.debug = "D_FULLDEBUG D_DAEMON D_NEGOTIATE";
    o.config_extra = "STREAM_TIMEOUT = 5\nCONNECT_TIMEOUT = 5\n" + o.config_extra;
    cluster_ = std::make_unique<TestCluster>(o);
    ASSERT_TRUE(cluster_->ok()) << cluster_->why();
  }
  void startCm() { ASSERT_EQ(startCentralManager(*cluster_, &cm_), ""); }
  // The classes' cluster: short (maxjobs 2) and long; node2 offers
  // short(2) long(1) with one starter for the three slots, node3 short(2)
  // long(2) with four and long drained there, node4 short(2) in Drain;
  // each machine daemon has reported.
  void startClassCluster() {
    ClusterOptions o = ClusterOptions::of(5);
    o.admin_extra = "short: type = class\n    maxjobs = 2\nlong: type = class\n";
    o.machine_extra[2] = "    class = short(2) long(1)\n    max_starters = 1\n";
    o.machine_extra[3] = "    class = short(2) long(2)\n    max_starters = 4\n";
    o.machine_extra[4] = "    class = short(2)\n";
    startCluster(o);
    startCm();
    ASSERT_EQ(startdUpdate(peer(2), "node2", "max_starters = 1\nrun_class = short 2\nrun_class = long 1\n"), "");
    ASSERT_EQ(startdUpdate(peer(3), "node3", "max_starters = 4\nrun_class = short 2\nrun_class = long 2 0 2\n"), "");
    ASSERT_EQ(startdUpdate(peer(4), "node4", "max_starters = 2\nrun_class = short 2\nStartdState = Drain\n"), "");
  }
  // A vdpeer as machine i (verbose: elements in full).
  VdPeerProcess& peer(int i, const std::vector<std::string>& args = {"--verbose"}) {
    peers_.push_back(std::make_unique<VdPeerProcess>(*cluster_, i, args));
    EXPECT_TRUE(peers_.back()->ok());
    return *peers_.back();
  }
  std::string machineFile(int i, const std::string& text) {
    std::string path = cluster_->machineDir(i) + "/report.machine";
    std::ofstream(path) << text;
    return path;
  }
  // 170 from `from` naming machine `name`.
  std::string startdUpdate(VdPeerProcess& from, const std::string& name, const std::string& more = "") {
    std::string file = cluster_->dir() + "/" + name + ".startd." + std::to_string(++files_);
    std::ofstream(file) << "Name = " << name << "\nStartdState = Idle\nCpus = 4\n" << more;
    return from.command("send node1 9614 170 word 0x430000AA machine:" + file);
  }
  // 19 from `from` naming `name`, with drain state `drain`.
  std::string scheddReport(VdPeerProcess& from, const std::string& name, int drain = 0) {
    std::string file = cluster_->dir() + "/" + name + ".schedd." + std::to_string(++files_);
    std::ofstream(file) << "Name = " << name << "\nScheddFigures = 1 0 0 2 0 0 0 0 0 0 " << drain << " 3 1\n";
    return from.command("send node1 9614 19 word 0x23000013 machine:" + file);
  }
  // The answer line of the `nth` send of `code` by `p`.
  static std::string answer(VdPeerProcess& p, int code, int nth) {
    std::string why;
    std::string line = p.waitLine({jsonField("dir", "out"), jsonField("code", code)}, 20, nth, &why);
    EXPECT_NE(line, "") << why;
    return line;
  }
  // Sends a machine query (flags 1) from `p` and gives its answer line.
  std::string machines(VdPeerProcess& p, const std::string& query = "query:QueryFlags=1") {
    EXPECT_EQ(p.command("send node1 9614 32 word 0x13000020 " + query), "");
    return answer(p, 32, ++queries_[&p]);
  }
  static bool has(const std::string& line, const std::string& f) { return line.find(f) != std::string::npos; }
  // Machine `name`'s record in a machine query's answer line, up to the
  // next machine's; "" when the answer has none.
  static std::string recordOf(const std::string& answer, const std::string& name) {
    size_t at = answer.find("\"key\":\"" + name + "\"");
    if (at == std::string::npos) return "";
    return answer.substr(at, answer.find("\"key\":", at + 1) - at);
  }
  // Asks `p` for the machines until machine `name`'s record holds `f`, at
  // most `tries` times; that record, or the last one seen.
  std::string waitRecord(VdPeerProcess& p, const std::string& name, const std::string& f, int tries = 200) {
    std::string got;
    for (int i = 0; i < tries && !has(got, f); ++i) {
      if (i > 0) usleep(50000);
      got = recordOf(machines(p), name);
    }
    return got;
  }
  // Sends a report with `report`, then asks `p` for the machines, until
  // machine `name`'s record holds `f`; that record, or the last one seen.
  // Under a silence limit of a few seconds a loaded machine can answer the
  // query after the limit has passed again, so each try reports afresh.
  std::string reportUntil(const std::function<std::string()>& report, VdPeerProcess& p, const std::string& name,
                          const std::string& f) {
    std::string got;
    for (int i = 0; i < 20 && !has(got, f); ++i) {
      EXPECT_EQ(report(), "");
      got = recordOf(machines(p), name);
    }
    return got;
  }
  // Writes the Sky Loom description and names it in Vandl_config.
  void describeSkyloom(const std::string& text) {
    std::string path = cluster_->machineDir(1) + "/skyloom";
    std::ofstream(path) << text;
    ClusterOptions o = cluster_->options();
    o.config_extra += "SKYLOOM_DESCRIPTION_FILE = " + path + "\n";
    cluster_->rewrite(o);
  }
  int filterLines() {
    std::string log = TestCluster::read(cluster_->logFile(1, "NEGOTIATOR"));
    int n = 0;
    for (size_t at = 0; (at = log.find("Filter prevented", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  std::string waitFilterLines(int n) {
    for (int i = 0; i < 2000 && filterLines() < n; ++i) usleep(10000);
    return filterLines() >= n ? "" : "saw " + std::to_string(filterLines()) + " filter lines, wanted " + std::to_string(n);
  }

  std::unique_ptr<TestCluster> cluster_;
  ClusterProgram* cm_ = nullptr;
  std::vector<std::unique_ptr<VdPeerProcess>> peers_;
  std::map<VdPeerProcess*, int> queries_;
  int files_ = 0;
};

}  // namespace vd_test

#endif
