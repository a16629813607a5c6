// The real central manager started on a test cluster's node1, as its
// starter starts it: what the central manager's process fixtures share.
#ifndef NEGOTIATOR_TESTS_CM_PROCESS_H
#define NEGOTIATOR_TESTS_CM_PROCESS_H

#include <string>

#include "tests/support/test_cluster.h"

namespace vd_test {

const char kNegotiator[] = VD_TEST_BIN_DIR "/Vandl_negotiator";

// Starts the central manager on node1 and waits until it has started up
// and listens: "" with the process in `*cm`, or what it waited for in vain.
inline std::string startCentralManager(TestCluster& cluster, ClusterProgram** cm) {
  *cm = cluster.startDaemon(1, kNegotiator);
  if (*cm == nullptr) return "the central manager did not start";
  std::string why = cluster.waitForLog(1, "NEGOTIATOR", "VANDL_NEGOTIATOR STARTING UP");
  return why.empty() ? cluster.waitForPort(1, 9614) : why;
}

}  // namespace vd_test

#endif
