// The senders of the rule table's walks: each identity a process of its
// own, and whether a row lets it past its filter.
#ifndef SCHEDD_TESTS_WALK_SENDERS_H
#define SCHEDD_TESTS_WALK_SENDERS_H

#include <string>

#include "schedd/schedd_commands.h"
#include "tests/support/vdpeer_process.h"

namespace schedd_test {

struct WalkSender {
  const char* who;
  vd_test::VdPeerProcess* p;
  bool user, localDaemon, centralManager, clusterDaemon, inCluster;
  // Another cluster's queue daemon: it reaches the filter although its
  // host is not in the cluster.
  bool remoteDaemon = false;
  // The filter judges it (a refusal is logged); every other sender outside
  // the cluster is closed by the framework first.
  bool reachesFilter() const { return inCluster || remoteDaemon; }
};

// The administration file's lines that make node7 a gateway (inbound and
// outbound) of another cluster, "elsewhere", of a multicluster whose local
// cluster is this one.
inline std::string walkClusterStanzas() {
  return "here: type = cluster\n    local = true\n"
         "elsewhere: type = cluster\n    inbound_hosts = node7\n    outbound_hosts = node7\n";
}

// The walks' seven senders: vdtest1 on node1, root on node3 and node5 of
// the cluster, root on node6 outside it, vdtest2 on node2, and root and
// vdtest1 on node7, the other cluster's gateway.
struct WalkSenders {
  WalkSender all[7];
  WalkSenders(vd_test::VdPeerProcess& user1, vd_test::VdPeerProcess& root3, vd_test::VdPeerProcess& root5,
              vd_test::VdPeerProcess& outsider, vd_test::VdPeerProcess& user2, vd_test::VdPeerProcess& remoteRoot,
              vd_test::VdPeerProcess& remoteUser)
      : all{{"vdtest1 on node1", &user1, true, false, false, false, true},
            {"root on node3", &root3, false, false, false, true, true},
            {"root on node5", &root5, false, false, false, true, true},
            {"root on node6", &outsider, false, false, false, false, false},
            {"vdtest2 on node2", &user2, true, false, false, false, true},
            {"root on node7, another cluster's gateway", &remoteRoot, false, false, false, false, false, true},
            {"vdtest1 on node7, another cluster's gateway", &remoteUser, true, false, false, false, false}} {}
  const WalkSender* begin() const { return all; }
  const WalkSender* end() const { return all + 7; }
};

// True when rule `r` admits `s`. A host outside the cluster never reaches
// a filter, except another cluster's queue daemon, which passes only
// kRemoteClusterDaemon; another cluster's user passes nothing. The rules
// that check in the body admit every user of the cluster here.
inline bool walkAdmits(SenderRule r, const WalkSender& s) {
  if (s.remoteDaemon) return r == SenderRule::kRemoteClusterDaemon;
  if (!s.inCluster) return false;
  switch (r) {
    case SenderRule::kCentralManager:
      return s.centralManager;
    case SenderRule::kLocalDaemon:
      return s.localDaemon;
    case SenderRule::kAnyUser:
    case SenderRule::kUserInBody:
      return true;
    case SenderRule::kClusterDaemon:
    case SenderRule::kDaemonOrAdmin:
      return s.clusterDaemon;
    case SenderRule::kRemoteClusterDaemon:
    case SenderRule::kNobody:
      return false;
  }
  return false;
}

}  // namespace schedd_test

#endif
