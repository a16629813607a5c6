// The senders of the rule table's walks: each identity a process of its
// own, and whether a row lets it past its filter.
#ifndef SCHEDD_TESTS_WALK_SENDERS_H
#define SCHEDD_TESTS_WALK_SENDERS_H

#include "schedd/schedd_commands.h"
#include "tests/support/vdpeer_process.h"

namespace schedd_test {

struct WalkSender {
  const char* who;
  vd_test::VdPeerProcess* p;
  bool user, localDaemon, centralManager, clusterDaemon, inCluster;
};

// The walks' five senders: vdtest1 on node1, root on node3 and node5 of
// the cluster, root on node6 outside it, and vdtest2 on node2.
struct WalkSenders {
  WalkSender all[5];
  WalkSenders(vd_test::VdPeerProcess& user1, vd_test::VdPeerProcess& root3, vd_test::VdPeerProcess& root5,
              vd_test::VdPeerProcess& outsider, vd_test::VdPeerProcess& user2)
      : all{{"vdtest1 on node1", &user1, true, false, false, false, true},
            {"root on node3", &root3, false, false, false, true, true},
            {"root on node5", &root5, false, false, false, true, true},
            {"root on node6", &outsider, false, false, false, false, false},
            {"vdtest2 on node2", &user2, true, false, false, false, true}} {}
  const WalkSender* begin() const { return all; }
  const WalkSender* end() const { return all + 5; }
};

// True when rule `r` admits `s`; a host outside the cluster never reaches
// a filter. The rules that check in the body admit every user here.
inline bool walkAdmits(SenderRule r, const WalkSender& s) {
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
    case SenderRule::kNobody:
      return false;
  }
  return false;
}

}  // namespace schedd_test

#endif
