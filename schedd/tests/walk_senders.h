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
