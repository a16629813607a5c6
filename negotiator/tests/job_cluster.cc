/*
 * Runs the real central manager on node1 against scripted peers and gives tests the steps to feed
 * it jobs and read back its state. startCluster must come first, since the other helpers that
 * touch machines use the cluster and peers it creates. Jobs then go in through arrive, and query
 * asks for the resulting steps. Helpers that send return an empty string on success and otherwise
 * text saying what failed.
 */
#include "negotiator/tests/job_cluster.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "vdapi/config/configuration.h"

namespace vd_test {

namespace {

const char kNegotiator[] = VD_TEST_BIN_DIR "/Vandl_negotiator";

}  // namespace

std::string JobClusterTest::reportSchedd(VdPeerProcess& from, const std::string& name) {
  std::string file = cluster_->dir() + "/" + name + ".schedd";
  std::ofstream(file) << "Name = " << name << "\nScheddFigures = 0 0 0 0 0 0 0 0 0 0 0 0 1\n";
  return from.command("send node1 9614 19 word 0x23000013 machine:" + file);
}

// The configuration and environment belong to the process, so they would otherwise outlast this
// fixture and reach the next test.
void JobClusterTest::TearDown() {
  vd::clearConfig();
  unsetenv("VANDL_CONFIG");
  unsetenv("VANDL_HOSTNAME");
}

// A failed ASSERT here returns from this function only; the test body goes on unless it checks for
// the fatal failure.
void JobClusterTest::startCluster() {
  ClusterOptions o = ClusterOptions::of(4);
  o.debug = "D_FULLDEBUG D_NEGOTIATE";
  o.config_extra =
      "STREAM_TIMEOUT = 5\nCONNECT_TIMEOUT = 5\nNEGOTIATOR_INTERVAL = 0\nCM_STARTUP_SETTLE = 5\n"
      "CLASS = short(1) long(1)\n" +
      config_more_;
  o.admin_extra = "short: type = class\nlong: type = class\n";
  o.machine_extra[2] = "    schedd_host = true\n";
  o.machine_extra[3] = "    schedd_host = true\n";
  cluster_ = std::make_unique<TestCluster>(o);
  ASSERT_TRUE(cluster_->ok()) << cluster_->why();
  // Both peers take their role before the central manager starts, so they are there when it sends
  // the 118 awaited below.
  qd2_ = peer(2);
  ASSERT_EQ(qd2_->command("role schedd"), "");
  qd3_ = peer(3);
  ASSERT_EQ(qd3_->command("role schedd"), "");
  cm_ = cluster_->start(1, kNegotiator, cluster_->daemonArgs(1), cm_env_);
  ASSERT_NE(cm_, nullptr);
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "VANDL_NEGOTIATOR STARTING UP"), "");
  ASSERT_EQ(cluster_->waitForPort(1, 9614), "");
  for (VdPeerProcess* qd : {qd2_, qd3_}) {
    std::string why;
    ASSERT_NE(qd->waitLine({jsonField("dir", "in"), jsonField("code", 118)}, 30, 1, &why), "") << why;
  }
  ASSERT_EQ(reportSchedd(*qd2_, "node2"), "");
  ASSERT_EQ(reportSchedd(*qd3_, "node3"), "");
}

VdPeerProcess* JobClusterTest::peer(int i, std::vector<std::string> args) {
  args.insert(args.begin(), "--verbose");
  // The vector holds pointers, so a peer returned earlier stays valid when peers_ grows.
  peers_.push_back(std::make_unique<VdPeerProcess>(*cluster_, i, args));
  EXPECT_TRUE(peers_.back()->ok());
  return peers_.back().get();
}

std::string JobClusterTest::jobFile(const std::vector<std::string>& steps) {
  std::string path = cluster_->dir() + "/job" + std::to_string(++files_) + ".cmd";
  std::ofstream f(path);
  f << "#!/bin/sh\n";
  // Each entry must end in a newline, or the queue line would join its last keyword.
  for (const std::string& s : steps) f << s << "# @ queue\n";
  return path;
}

std::string JobClusterTest::arrive(VdPeerProcess& qd, const std::string& host, int number,
                                   const std::vector<std::string>& steps, const std::string& more) {
  std::string why = qd.command("send node1 9614 7 word 0x23000007 job:" + jobFile(steps) + ";host=" + host +
                               ";number=" + std::to_string(number) + more + " end");
  if (!why.empty()) return why;
  // Generous: a job of hundreds of steps, sanitized, on a loaded machine.
  return cluster_->waitForLog(1, "NEGOTIATOR", "JobArrived: job " + host + "." + std::to_string(number) + " with",
                              60);
}

std::vector<std::string> JobClusterTest::received(const VdPeerProcess& p, int code) {
  // The comma ends the code, so 11 does not also select 118.
  return p.linesWith({jsonField("dir", "in"), jsonField("code", code) + ","});
}

std::vector<std::string> JobClusterTest::query(const std::string& pairs) {
  if (asker_ == nullptr) asker_ = peer(4);
  std::string line = "send node1 9614 31 word 0x1300001F expect elems,eor expect-word 0x3100001F query:" + pairs;
  EXPECT_EQ(asker_->command(line), "") << pairs;
  std::vector<std::string> out = asker_->linesWith({jsonField("dir", "out"), jsonField("code", 31) + ","});
  // The asker is reused and its earlier exchanges stay listed, so the last one belongs to this
  // query. An empty result can mean no exchange or no steps.
  return out.empty() ? std::vector<std::string>{} : stepsOf(out.back());
}

std::vector<std::string> JobClusterTest::stepsOf(const std::string& line) {
  std::vector<std::string> out;
  size_t at = line.find("\"answer\":");
  if (at == std::string::npos) return out;
  std::string answer = line.substr(at);
  // An entry ["node2.7.0",0,4] becomes "node2.7.0 0 4"; entries of another shape are skipped.
  std::regex step("\\[\"([^\"]+)\",(-?[0-9]+),(-?[0-9]+)\\]");
  for (std::sregex_iterator it(answer.begin(), answer.end(), step), end; it != end; ++it)
    out.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
  return out;
}

}  // namespace vd_test
