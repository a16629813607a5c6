// The group of test clusters: names and addresses, the hosts files, the
// stanzas, the keys, and a TLS handshake between two members' gateways.
#include "tests/support/cluster_group.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "vdapi/auth/ssl_security.h"
#include "vdapi/auth/ssl_stream.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/net/resolver.h"
#include "vdapi/tests/auth/auth_test_support.h"

namespace vd_test {
namespace {

GroupMember member(int machines, std::vector<int> inbound, std::vector<int> outbound, bool ssl = false) {
  GroupMember m;
  m.machines = machines;
  m.inbound = std::move(inbound);
  m.outbound = std::move(outbound);
  m.ssl = ssl;
  return m;
}

// Two started members and a stanza-only one: c1 {c1n1, c1n2}, c2 {c2n1,
// c2n2, c2n3}, c3 {c3n1}.
std::vector<GroupMember> threeMembers(bool ssl) {
  GroupMember c3 = member(1, {}, {1});
  c3.stanza_only = true;
  return {member(2, {1}, {1}, ssl), member(3, {2, 3}, {2}, ssl), c3};
}

void leave() {
  vd::clearConfig();
  unsetenv("VANDL_CONFIG");
  unsetenv("VANDL_HOSTNAME");
}

// Every member's hosts file resolves every machine of every member, both
// ways, to the address its own cluster gave it; each member's
// configuration names only its own machines and holds every stanza, the
// local one marked.
TEST(ClusterGroupTest, EveryHostsFileKnowsEveryMachineAndEachListsItsOwn) {
  ClusterGroup g(threeMembers(false));
  ASSERT_TRUE(g.ok()) << g.why();
  ASSERT_EQ(g.size(), 3);
  EXPECT_NE(g.cluster(1).block(), g.cluster(2).block());
  EXPECT_NE(g.cluster(2).block(), g.cluster(3).block());
  EXPECT_EQ(g.cluster(2).name(3), "c2n3");
  for (int k = 1; k <= g.size(); ++k) {
    SCOPED_TRACE(ClusterGroup::name(k));
    ASSERT_EQ(g.cluster(k).useAs(1), "");
    for (int j = 1; j <= g.size(); ++j) {
      for (int i = 1; i <= g.member(j).machines; ++i) {
        std::string host = ClusterGroup::machine(j, i);
        SCOPED_TRACE(host);
        SimpleVector<string> addresses;
        string canonical;
        ASSERT_TRUE(vd::resolveName(host.c_str(), &canonical, &addresses));
        ASSERT_EQ(addresses.size(), 1);
        EXPECT_EQ(std::string(addresses[0].c_str()), g.cluster(j).address(i));
        string back;
        ASSERT_TRUE(vd::resolveAddress(addresses[0].c_str(), &back));
        EXPECT_EQ(std::string(back.c_str()), host);
      }
    }
    std::string own;
    for (int i = 1; i <= g.member(k).machines; ++i) own += (own.empty() ? "" : " ") + ClusterGroup::machine(k, i);
    EXPECT_EQ(std::string(param("MACHINE_LIST").c_str()), own);
    VdMCluster* m = VdConfig::this_cluster.load()->getMCluster();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(m->name().c_str()), ClusterGroup::name(k));
    EXPECT_EQ(m->clusterCount(), 3);
    m->rel_ref(nullptr);
    leave();
  }
  ASSERT_EQ(g.cluster(1).useAs(1), "");
  VdMCluster* m = VdConfig::this_cluster.load()->getMCluster();
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m->findCluster(string("c2")), nullptr);
  EXPECT_EQ(std::string(m->findCluster(string("c2"))->stringValue("inbound_hosts").c_str()), "c2n2 c2n3");
  EXPECT_EQ(std::string(m->findCluster(string("c2"))->stringValue("outbound_hosts").c_str()), "c2n2");
  EXPECT_EQ(std::string(m->findCluster(string("c3"))->stringValue("inbound_hosts").c_str()), "");
  m->rel_ref(nullptr);
  leave();
}

struct Handshake {
  bool accepted = false, connected = false;
  vd::PeerIdentity server_saw, client_saw;
  string server_why, client_why;
};

// One handshake between machine (kc, ic) as the client and (ks, is) as the
// server, with the keys of clusters kc and ks. Run under the configuration
// of c3, for which both are another cluster's gateways.
Handshake handshake(ClusterGroup& g, int kc, int ic, int ks, int is) {
  Handshake h;
  SslSecurity client, server;
  EXPECT_EQ(client.initializeSsl(g.keyDir(kc).c_str(), ""), 0);
  EXPECT_EQ(server.initializeSsl(g.keyDir(ks).c_str(), ""), 0);
  int port = 0;
  int lfd = listenTcp(g.cluster(ks).address(is).c_str(), &port);
  EXPECT_GE(lfd, 0);
  std::thread serving([&] {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    SslStream* s = fd >= 0 ? vd::sslAccept(server, fd, &h.server_saw, &h.server_why) : nullptr;
    h.accepted = s != nullptr;
    delete s;
    if (fd >= 0) close(fd);
  });
  int fd = connectTcp(g.cluster(kc).address(ic).c_str(), g.cluster(ks).address(is).c_str(), port);
  EXPECT_GE(fd, 0);
  std::string server_host = ClusterGroup::machine(ks, is);
  SslStream* s = fd >= 0 ? vd::sslConnect(client, fd, server_host.c_str(), &h.client_saw, &h.client_why) : nullptr;
  h.connected = s != nullptr;
  delete s;
  if (fd >= 0) close(fd);
  serving.join();
  close(lfd);
  return h;
}

// With ssl each member holds the others' public keys under their names,
// and a handshake between two gateways proves each side's cluster; the same
// key from a host that is no gateway of its cluster proves nothing.
TEST(ClusterGroupTest, SslMembersTrustEachOthersKeysFromTheirGatewaysOnly) {
  std::vector<GroupMember> members = threeMembers(true);
  members[2].ssl = false;
  signal(SIGPIPE, SIG_IGN);  // a refused handshake's peer closes, as the daemons take it
  ClusterGroup g(members);
  ASSERT_TRUE(g.ok()) << g.why();
  for (const char* f : {"/key.pem", "/cert.pem", "/public.pem", "/authorized_keys/c2.pem"})
    EXPECT_EQ(access((g.keyDir(1) + f).c_str(), R_OK), 0) << f;
  EXPECT_EQ(access((g.keyDir(2) + "/authorized_keys/c1.pem").c_str(), R_OK), 0);
  EXPECT_NE(access((g.keyDir(1) + "/authorized_keys/c1.pem").c_str(), F_OK), 0) << "no member trusts itself";
  EXPECT_NE(access(g.keyDir(3).c_str(), F_OK), 0) << "a member without ssl has no keys";
  EXPECT_EQ(TestCluster::read(g.keyDir(2) + "/authorized_keys/c1.pem"), TestCluster::read(g.keyDir(1) + "/public.pem"));

  ASSERT_EQ(g.cluster(3).useAs(1), "");
  Handshake good = handshake(g, 1, 1, 2, 2);
  EXPECT_TRUE(good.accepted) << good.server_why.c_str();
  EXPECT_TRUE(good.connected) << good.client_why.c_str();
  EXPECT_EQ(std::string(good.server_saw.remote_cluster.c_str()), "c1");
  EXPECT_EQ(std::string(good.server_saw.host.c_str()), "c1n1");
  EXPECT_EQ(std::string(good.client_saw.remote_cluster.c_str()), "c2");
  EXPECT_TRUE(good.server_saw.isRemoteClusterDaemon());

  // c1's key from c1n2, which no list names.
  Handshake moved = handshake(g, 1, 2, 2, 2);
  EXPECT_FALSE(moved.accepted);
  EXPECT_NE(std::string(moved.server_why.c_str()).find("c1n2"), std::string::npos) << moved.server_why.c_str();

  // A withdrawn key fails the handshake itself (under TLS 1.3 the client
  // may finish before the server judged its key: the server's verdict
  // counts).
  ASSERT_EQ(g.withdrawKey(2, 1), "");
  Handshake withdrawn = handshake(g, 1, 1, 2, 2);
  EXPECT_FALSE(withdrawn.accepted);
  ASSERT_EQ(g.restoreKey(2, 1), "");
  EXPECT_TRUE(handshake(g, 1, 1, 2, 2).accepted);
  leave();
}

}  // namespace
}  // namespace vd_test
