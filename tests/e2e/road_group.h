// A multicluster of whole clusters for the end-to-end tests: a
// vd_test::ClusterGroup whose started members are each a RoadCluster (the
// real daemons under their masters, vdctl, cluster_ready, the mail capture)
// and whose stanza-only members are described and never started.
// docs/multicluster.md ("The test harness").
#ifndef TESTS_E2E_ROAD_GROUP_H
#define TESTS_E2E_ROAD_GROUP_H

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/road_cluster.h"
#include "tests/support/cluster_group.h"

namespace vd_e2e {

struct RoadGroupMember {
  // Its description in the group; its machine count is the road's.
  vd_test::GroupMember cluster;
  // Who runs what, for a started member (`machines` is taken from the
  // description).
  RoadSpec road;
};

class RoadGroup {
 public:
  explicit RoadGroup(std::vector<RoadGroupMember> members);
  RoadGroup(const RoadGroup&) = delete;
  RoadGroup& operator=(const RoadGroup&) = delete;

  vd_test::ClusterGroup& group() { return group_; }
  // Member k's road cluster; REQUIRES: k is a started member.
  RoadCluster& road(int k) { return *roads_[k - 1]; }
  vd_test::TestCluster& cluster(int k) { return group_.cluster(k); }
  // "" when every member was set up; else why not.
  const std::string& why() const { return why_; }

  // vdctl start on every machine of every started member, then
  // cluster_ready of each of them. "" or why not.
  std::string start(double seconds = 180);

  // Runs build/bin/<program> `args` as machine i of member k and as test
  // user `user` (-1: root).
  vd_test::CommandResult run(int k, int i, int user, const std::string& program,
                             const std::vector<std::string>& args, double seconds = 60);

 private:
  vd_test::ClusterGroup group_;
  // Declared after the group, so destroyed before it: each refers to its
  // member's cluster.
  std::vector<std::unique_ptr<RoadCluster>> roads_;
  std::string why_;
};

// A member described for the multicluster tests: `machines`, the inbound
// and outbound machines, daemon logs at D_FULLDEBUG D_MUSTER D_SCHEDD and
// REMOTE_CMD_TIMEOUT `remoteTimeout`.
vd_test::GroupMember describedMember(int machines, std::vector<int> inbound, std::vector<int> outbound,
                                     int remoteTimeout);
// A road with machine daemons on `startds`, queue daemons on `schedds`
// and `slots` slots a machine.
RoadSpec roadOf(std::vector<int> startds, std::vector<int> schedds, int slots = 8);

// Puts `host` first among the inbound hosts of the cluster stanza
// `stanza` in `cluster`'s administration file. "" or what was not found.
std::string putInboundFirst(vd_test::TestCluster& cluster, const std::string& stanza, const std::string& host);

// What the request clients (remote_request_client, library_client)
// printed, by key ("key=value" lines of their standard output).
struct ClientAnswer {
  int exit = -1;
  std::string status, rc, type, messages, error, ack, record, event;
  std::string all;  // standard output, then standard error
};
ClientAnswer parseClientAnswer(const vd_test::CommandResult& r);

}  // namespace vd_e2e

#endif
