// The -X cluster list reader over a two-cluster configuration.
#include "commands/support/cluster_option.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/tests/child_output.h"
#include "tests/support/temp_dir.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/net/resolver.h"

namespace {

// Two clusters that exchange jobs (both list inbound and outbound queue
// daemons) and a third that only takes them.
const char kAdmin[] =
    "node1: type = machine\n"
    "c1: type = cluster\n"
    "  local = true\n"
    "  inbound_hosts = node1\n"
    "  outbound_hosts = node1\n"
    "c2: type = cluster\n"
    "  inbound_hosts = w1\n"
    "  outbound_hosts = w2\n"
    "c3: type = cluster\n"
    "  inbound_hosts = w3\n";

class ClusterOption : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string hosts = dir_.write("hosts", "127.0.13.1 node1\n");
    std::string admin = dir_.write("Vandl_admin", kAdmin);
    std::string cfg =
        dir_.write("Vandl_config", "HOSTS_FILE = " + hosts + "\nHOSTNAME = node1\nADMIN_FILE = " + admin + "\n");
    ASSERT_EQ(config(cfg.c_str(), 0), 0);
    cluster_ = vd::currentConfig()->cluster();
    ASSERT_NE(cluster_, nullptr);
  }
  // The configuration and the hosts file outlive the fixture object, so both are dropped here;
  // setHostsFile hands back a pointer that this side deletes.
  void TearDown() override {
    vd::clearConfig();
    delete vd::setHostsFile(nullptr);
  }

  // Builds the null-terminated argv that GetClusters walks. The words are taken by value, so the
  // pointers into them are writable and stay valid during the call. GetClusters moves `at`
  // forward, and next_ keeps the word where it stopped, or "" at the end of the list.
  std::vector<std::string> read(std::vector<std::string> words, VdCluster* cluster) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    char** at = argv.data();
    SimpleVector<string> names(0, 4);
    GetClusters(&at, cluster, names);
    std::vector<std::string> out;
    for (int i = 0; i < names.size(); i++) out.push_back(names[i].c_str());
    next_ = *at ? *at : "";
    return out;
  }

  vd_test::TempDir dir_;
  VdCluster* cluster_ = nullptr;
  std::string next_;
};

using Names = std::vector<std::string>;

// Blanks and tabs go before names are compared, so " c2 " and "c2" count once. c9 is in no
// configuration and is still taken. The list ends at "-q", so c3 is not read.
TEST_F(ClusterOption, NamesAreStrippedAndAddedOnce) {
  EXPECT_EQ(read({" c2 ", "c2", "c9\t", "-q", "c3"}, cluster_), (Names{"c2", "c9"}));
  EXPECT_EQ(next_, "-q");
}

// c1 is local and c2 lists both kinds of hosts; c3 has no outbound hosts and stays out. In the
// second list c2 keeps its first place, "all" adds only c1, and the last c1 is a duplicate.
// Without a cluster "all" adds nothing.
TEST_F(ClusterOption, AllAddsTheLocalClusterAndThoseThatExchangeJobs) {
  EXPECT_EQ(read({"all"}, cluster_), (Names{"c1", "c2"}));
  EXPECT_EQ(read({"c2", "all", "c1"}, cluster_), (Names{"c2", "c1"}));
  EXPECT_EQ(read({"all"}, nullptr), (Names{}));
}

// Needs a child because the reader ends the process here; had it returned, the status would be 0.
TEST_F(ClusterOption, AnyEndsTheCommandWithItsPlainMessage) {
  vd_test::ChildResult r = vd_test::runInChild([&] { read({"c1", "any"}, cluster_); });
  EXPECT_EQ(r.output, "The reserved word \"any\" is not a valid value for -X for this command.\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
