// The multicluster description and the routing answers made from it.
#include <gtest/gtest.h>

#include <string>

#include "vdapi/config/cluster_routing.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/tests/config/config_test_support.h"

namespace {

// Reads an administration file with three clusters and checks the answers drawn from it: the
// description object, ports and host lists, gateway questions, and include and exclude lists.
// SetUp installs it with node1 as this host, and the routing calls then answer from the installed
// configuration. The stanzas differ on purpose: east is local and has node1 as its gateway both
// ways, west has hosts and a port of its own, and north has neither. The last test installs a file
// without a local cluster instead.
const char kAdmin[] =
    "node1: type = machine\n"
    "east: type = cluster\n"
    "  local = true\n"
    "  inbound_hosts = node1\n"
    "  outbound_hosts = node1.test.example\n"
    "  secure_schedd_port = 9607\n"
    "  multicluster_security = SSL\n"
    "  ssl_cipher_list = HIGH\n"
    "  exclude_users = mallory\n"
    "  include_classes = short long\n"
    "west: type = cluster\n"
    "  inbound_hosts = w1 w2\n"
    "  outbound_hosts = w3\n"
    "  inbound_schedd_port = 9801\n"
    "north: type = cluster\n";

class MClusterTest : public vd_test::ConfigDir {
 protected:
  void SetUp() override {
    ConfigDir::SetUp();
    ASSERT_EQ(config(configFor(kAdmin, "SCHEDD_STREAM_PORT = 9700\n").c_str(), 0), 0);
  }
};

TEST_F(MClusterTest, TheDescriptionCarriesTheLocalClustersSettings) {
  VdCluster* cluster = VdConfig::this_cluster.load();
  EXPECT_STREQ(cluster->name().c_str(), "east");
  EXPECT_EQ(cluster->multicluster(), 1);
  // getMCluster hands out a counted reference, given back by rel_ref below. The 1 returned there
  // is the count still left, so the description outlives this test's use of it.
  VdMCluster* m = cluster->getMCluster();
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->name().c_str(), "east");
  EXPECT_EQ(m->local(), 1);
  EXPECT_EQ(m->clusterCount(), 3);
  EXPECT_EQ(m->inboundScheddPort(), 9700);  // the stream port when not given
  EXPECT_EQ(m->secureScheddPort(), 9607);
  // Another cluster's queue daemons are reached at that cluster's port.
  EXPECT_EQ(m->inboundScheddPortOf("w2"), 9801);
  // Host names match in any case. A host that no cluster lists, such as "elsewhere", gets the
  // local cluster's port.
  EXPECT_EQ(m->inboundScheddPortOf("W3"), 9801);
  EXPECT_EQ(m->inboundScheddPortOf("node1"), 9700);
  EXPECT_EQ(m->inboundScheddPortOf("elsewhere"), 9700);
  EXPECT_EQ(m->security(), 1);
  EXPECT_STREQ(m->sslCipherList().c_str(), "HIGH");
  EXPECT_EQ(m->rel_ref(nullptr), 1);
  cluster->setMulticluster(0);
  EXPECT_EQ(cluster->multicluster(), 0);
}

TEST_F(MClusterTest, RoutingAnswers) {
  EXPECT_EQ(isThisMyLocalCluster(string("east")), 1);
  EXPECT_EQ(isThisMyLocalCluster(string("west")), 0);

  SimpleVector<string> hosts(0, 4);
  string error;
  EXPECT_EQ(getRemoteInboundScheddList(string("west"), hosts, error), 0);
  ASSERT_EQ(hosts.size(), 2);
  EXPECT_STREQ(hosts[1].c_str(), "w2");
  SimpleVector<string> none(0, 4);
  EXPECT_EQ(getRemoteInboundScheddList(string("north"), none, error), 0);  // configured, but no hosts
  EXPECT_EQ(none.size(), 0);
  EXPECT_EQ(getRemoteInboundScheddList(string("south"), none, error), 2);
  // This string's find returns -1 when nothing matches, not std::string::npos.
  EXPECT_NE(error.find("south"), -1);

  struct Case {
    const char* cluster;
    int local;  // getLocalOutboundScheddList
    int remote;  // getRemoteScheddList
  };
  // The two calls can differ for one cluster. north has no inbound hosts, which matters only to
  // the remote list, so it gives 0 and 4. east is the local cluster itself and gives 3 both times;
  // south is not configured and gives 2.
  const Case kCases[] = {{"west", 0, 0}, {"north", 0, 4}, {"east", 3, 3}, {"south", 2, 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cluster);
    SimpleVector<string> out(0, 4);
    EXPECT_EQ(getLocalOutboundScheddList(string(c.cluster), out), c.local);
    string text;
    SimpleVector<string> to(0, 4);
    EXPECT_EQ(getRemoteScheddList(string(c.cluster), to, &text), c.remote);
    // A text comes with a refusal only; on 0 it stays empty.
    EXPECT_EQ(text.empty(), c.remote == 0);
  }

  // node1 is both gateways (named short and full); node2 is neither.
  EXPECT_EQ(vd::amIInboundMachine("node1", string("west")), 1);
  EXPECT_EQ(vd::amIOutboundMachine("node1", string("west")), 1);
  // node1 is in east's outbound_hosts, but nothing is outbound towards the local cluster itself,
  // so the answer is 0.
  EXPECT_EQ(vd::amIOutboundMachine("node1", string("east")), 0);
  EXPECT_EQ(vd::amIGatewayMachine("node1"), 1);
  EXPECT_EQ(vd::amIGatewayMachine("node2"), 0);
}

TEST_F(MClusterTest, IncludeAndExcludeLists) {
  struct Case {
    int (*check)(const string&, string&);
    const char* name;
    int refused;
  };
  // With only exclude_users set, a user who is not on it passes. With only include_classes set, a
  // class must be on it, so "huge" is refused although nothing excludes it. No group list is set,
  // so the group passes.
  const Case kCases[] = {
      {checkClusterUserExcludeInclude, "alice", 0},  {checkClusterUserExcludeInclude, "mallory", 1},
      {checkClusterClassExcludeInclude, "short", 0}, {checkClusterClassExcludeInclude, "huge", 1},
      {checkClusterGroupExcludeInclude, "any", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    string message;
    EXPECT_EQ(c.check(string(c.name), message), c.refused);
    EXPECT_EQ(message.empty(), c.refused == 0);
    if (c.refused) {
      EXPECT_NE(message.find(c.name), -1);
    }
  }
}

TEST_F(MClusterTest, WithoutALocalClusterThereIsNoMulticluster) {
  ASSERT_EQ(config(configFor("node1: type = machine\nwest: type = cluster\n", "").c_str(), 0), 0);
  EXPECT_EQ(VdConfig::this_cluster.load()->getMCluster(), nullptr);
  SimpleVector<string> hosts(0, 4);
  // The 1 tells this state apart from the 2 of an unknown cluster: west is configured here, but
  // there is no local cluster to send from.
  EXPECT_EQ(getLocalOutboundScheddList(string("west"), hosts), 1);
  string message;
  // The exclude_users list that refused this name belonged to the local cluster's stanza, so
  // without that cluster the name passes.
  EXPECT_EQ(checkClusterUserExcludeInclude(string("mallory"), message), 0);
  EXPECT_EQ(vd::amIGatewayMachine("node1"), 0);
}

}  // namespace
