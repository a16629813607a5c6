// The central manager's negotiation on a test cluster: the real
// Vandl_negotiator on node1, vdpeer as the queue daemons of node2 and
// node3 and as node4's machine daemon, with the helpers the cycle's
// process tests share.
#ifndef NEGOTIATOR_TESTS_NEGOTIATION_CLUSTER_H
#define NEGOTIATOR_TESTS_NEGOTIATION_CLUSTER_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "negotiator/tests/cm_process.h"
#include "tests/support/test_cluster.h"
#include "tests/support/vdpeer_process.h"

namespace vd_test {

class NegotiationTest : public ::testing::Test {
 protected:
  // node2 and node3 run queue daemons; node3 and node4 offer class
  // "short" with one slot each. `extra` goes into the configuration file,
  // `admin` into the administration file.
  void startCluster(const std::string& extra = "", const std::string& admin = "") {
    ClusterOptions o = ClusterOptions::of(4);
    o.debug = "D_FULLDEBUG D_DAEMON D_NEGOTIATE";
    // Every machine offers class "short" with one slot until its machine
    // daemon says otherwise.
    o.config_extra =
        "STREAM_TIMEOUT = 5\nCONNECT_TIMEOUT = 5\nNEGOTIATOR_INTERVAL = 0\nCM_STARTUP_SETTLE = 5\n"
        "CLASS = short(1)\n" + extra;
    o.machine_extra[2] = "    schedd_host = true\n";
    o.machine_extra[3] = "    schedd_host = true\n";
    o.admin_extra = admin;
    cluster_ = std::make_unique<TestCluster>(o);
    ASSERT_TRUE(cluster_->ok()) << cluster_->why();
  }
  void startCm() { ASSERT_EQ(startCentralManager(*cluster_, &cm_), ""); }
  // The queue daemons of node2 and node3 (answering by the schedd role),
  // the central manager, both synchronised and reporting, and node4's
  // machine daemon offering "short" once.
  void ready() {
    qd2_ = &peer(2);
    ASSERT_EQ(qd2_->command("role schedd"), "");
    qd3_ = &peer(3);
    ASSERT_EQ(qd3_->command("role schedd"), "");
    startCm();
    ASSERT_EQ(synced(*qd2_), "");
    ASSERT_EQ(synced(*qd3_), "");
    ASSERT_EQ(scheddReport(*qd2_, "node2"), "");
    ASSERT_EQ(scheddReport(*qd3_, "node3"), "");
    sd4_ = &peer(4);
    ASSERT_EQ(startdUpdate(*sd4_, "node4"), "");
    // Taken before a later 171 of node4 can be: each connection is served
    // on a thread of its own.
    ASSERT_EQ(logHas("StartdUpdate: node4 reported by"), "");
  }
  VdPeerProcess& peer(int i) {
    peers_.push_back(std::make_unique<VdPeerProcess>(*cluster_, i, std::vector<std::string>{"--verbose"}));
    EXPECT_TRUE(peers_.back()->ok());
    return *peers_.back();
  }
  // A machine daemon's 170 for `name` offering `classes` ("short 1").
  std::string startdUpdate(VdPeerProcess& from, const std::string& name, const std::string& classes = "short 1",
                           int starters = 1) {
    std::string file = cluster_->dir() + "/" + name + ".startd." + std::to_string(++files_);
    std::ofstream(file) << "Name = " << name << "\nStartdState = Idle\nCpus = 4\nmax_starters = " << starters
                        << "\nrun_class = " << classes << "\n";
    return from.command("send node1 9614 170 word 0x430000AA machine:" + file);
  }
  // A queue daemon's 19 for `name` with drain state `drain` and `total`
  // steps.
  std::string scheddReport(VdPeerProcess& from, const std::string& name, int drain = 0, int total = 0) {
    std::string file = cluster_->dir() + "/" + name + ".schedd." + std::to_string(++files_);
    std::ofstream(file) << "Name = " << name << "\nScheddFigures = 0 0 0 0 0 0 0 0 0 0 " << drain << " " << total
                        << " 1\n";
    return from.command("send node1 9614 19 word 0x23000013 machine:" + file);
  }
  // A job command file of `steps` steps of class `cls`.
  std::string jobFile(int steps, const std::string& cls = "short") {
    std::string path = cluster_->dir() + "/job" + std::to_string(++files_) + ".cmd";
    std::ofstream f(path);
    f << "#!/bin/sh\n";
    for (int i = 0; i < steps; ++i) f << "# @ class = " << cls << "\n# @ queue\n";
    return path;
  }
  std::string jobArrived(VdPeerProcess& from, const std::string& host, int number, int steps,
                         const std::string& cls = "short") {
    return from.command("send node1 9614 7 word 0x23000007 job:" + jobFile(steps, cls) + ";host=" + host +
                        ";number=" + std::to_string(number) + " end");
  }
  // A step report from `from`: code, step id, dispatch time, and the
  // completion code (10) or machine (11).
  std::string report(VdPeerProcess& from, int code, const std::string& id, int time, const std::string& more = "") {
    char word[16];
    snprintf(word, sizeof word, "0x230000%02X", code);
    return from.command("send node1 9614 " + std::to_string(code) + " word " + word + " str:" + id + " int:" +
                        std::to_string(time) + (more.empty() ? "" : " " + more));
  }
  // The `nth` JobStart `qd` received, or "".
  static std::string jobStart(VdPeerProcess& qd, int nth, double seconds = 20) {
    std::string why;
    std::string line = qd.waitLine({jsonField("dir", "in"), jsonField("code", 3) + ","}, seconds, nth, &why);
    EXPECT_NE(line, "") << why;
    return line;
  }
  static int dispatchTime(const std::string& line) {
    std::smatch m;
    return std::regex_search(line, m, std::regex("\"dispatch_time\":([0-9]+)")) ? std::stoi(m[1]) : -1;
  }
  static std::string stepIdOf(const std::string& line) {
    std::smatch m;
    return std::regex_search(line, m, std::regex("\"items\":\\[\"([^\"]+)\"")) ? m[1].str() : "";
  }
  static bool has(const std::string& line, const std::string& f) { return line.find(f) != std::string::npos; }
  // Waits until the queue daemon played by `qd` was synchronised `n`
  // times (25, then 118).
  static std::string synced(VdPeerProcess& qd, int n = 1) {
    std::string why;
    if (qd.waitLine({jsonField("dir", "in"), jsonField("code", 25)}, 30, n, &why).empty()) return why;
    if (qd.waitLine({jsonField("dir", "in"), jsonField("code", 118)}, 30, n, &why).empty()) return why;
    return "";
  }
  // The exchanges of `code` that came in (the comma keeps 3 from matching 31).
  static std::string codeIs(int code) { return jsonField("code", code) + ","; }
  size_t count(VdPeerProcess& p, int code) { return p.linesWith({jsonField("dir", "in"), codeIs(code)}).size(); }
  int logCount(const std::string& text) {
    std::string log = TestCluster::read(cluster_->logFile(1, "NEGOTIATOR"));
    int n = 0;
    for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; ++at) ++n;
    return n;
  }
  std::string waitLogCount(const std::string& text, int n) {
    for (int i = 0; i < 2000 && logCount(text) < n; ++i) usleep(10000);
    return logCount(text) >= n ? "" : "saw " + std::to_string(logCount(text)) + " of \"" + text + "\", wanted " + std::to_string(n);
  }
  std::string logHas(const std::string& text, double seconds = 20) {
    return cluster_->waitForLog(1, "NEGOTIATOR", text, seconds);
  }

  std::unique_ptr<TestCluster> cluster_;
  ClusterProgram* cm_ = nullptr;
  VdPeerProcess* qd2_ = nullptr;
  VdPeerProcess* qd3_ = nullptr;
  VdPeerProcess* sd4_ = nullptr;
  std::vector<std::unique_ptr<VdPeerProcess>> peers_;
  int files_ = 0;
};

}  // namespace vd_test

#endif
