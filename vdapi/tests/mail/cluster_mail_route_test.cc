// The road of a mail for another cluster's user, by the multicluster of
// the configuration in use: delivered here, sent to the cluster's queue
// daemons by an outbound queue daemon, or handed to one of this cluster's
// outbound hosts.
#include <gtest/gtest.h>

#include <string>

#include "vdapi/framework/cluster_mail_route.h"
#include "vdapi/tests/config/config_test_support.h"

namespace {

using vd::ClusterMailRoad;

class MailRouteTest : public vd_test::ConfigDir {
 protected:
  void useAdmin(const std::string& admin) { ASSERT_EQ(config(configFor(admin, "").c_str(), 0), 0); }
  ClusterMailRoad road(const char* cluster, bool sendsRemote, const char* forwardHost = "") {
    vd::ClusterMail m;
    m.cluster = cluster;
    m.forwardHost = forwardHost;
    host_ = "";
    reason_ = "";
    return vd::chooseClusterMailRoad(m, sendsRemote, &host_, &reason_);
  }
  string host_, reason_;
};

TEST_F(MailRouteTest, EachClusterGoesByItsRoad) {
  useAdmin(
      "node1: type = machine\nnode2: type = machine\n"
      "c1: type = cluster\n  local = true\n  outbound_hosts = node2 node1\n"
      "c2: type = cluster\n  inbound_hosts = r1\n"
      "c3: type = cluster\n");
  EXPECT_EQ(road("c1", true), ClusterMailRoad::kLocal);
  EXPECT_EQ(road("c1", false), ClusterMailRoad::kLocal);
  // node1 is an outbound host: a queue daemon sends it itself.
  EXPECT_EQ(road("c2", true), ClusterMailRoad::kRemote);
  // Any other daemon hands it over: to its forwarding host when that is
  // an outbound host, else to the first.
  EXPECT_EQ(road("c2", false), ClusterMailRoad::kForward);
  EXPECT_STREQ(host_.c_str(), "node2");
  EXPECT_EQ(road("c2", false, "node1"), ClusterMailRoad::kForward);
  EXPECT_STREQ(host_.c_str(), "node1");
  EXPECT_EQ(road("c2", false, "node9"), ClusterMailRoad::kForward);
  EXPECT_STREQ(host_.c_str(), "node2");
  EXPECT_EQ(road("c9", false), ClusterMailRoad::kNone);
  EXPECT_NE(reason_.length(), 0);
}

TEST_F(MailRouteTest, NoOutboundHostOrNoMulticlusterIsNoRoad) {
  useAdmin("node1: type = machine\nc1: type = cluster\n  local = true\nc2: type = cluster\n  inbound_hosts = r1\n");
  EXPECT_EQ(road("c2", true), ClusterMailRoad::kNone);
  EXPECT_NE(reason_.length(), 0);
  useAdmin("node1: type = machine\n");
  EXPECT_EQ(road("c2", false), ClusterMailRoad::kNone);
}

}  // namespace
