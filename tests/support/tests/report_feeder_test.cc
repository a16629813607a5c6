// The report feeder over a cluster of more than one loopback block: every
// machine's report reaches the real central manager as its own machine.
#include "tests/support/report_feeder.h"

#include <gtest/gtest.h>

#include "negotiator/tests/cm_process.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/test_cluster.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/client/query_kinds.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/vd_machine.h"

namespace vd_test {
namespace {

// Machine 1 runs the central manager, so the feed covers machines 2 to 260, which makes 259
// reports. With 250 machines to a block, the last ten come from the second block.
TEST(ReportFeederTest, EveryMachineOfTwoBlocksReportsAsItself) {
  TestCluster cluster(ClusterOptions::of(260));
  ASSERT_TRUE(cluster.ok()) << cluster.why();
  ClusterProgram* cm = nullptr;
  ASSERT_EQ(startCentralManager(cluster, &cm), "");
  ReportFeed feed;
  feed.first = 2;
  feed.last = 260;
  feed.startd = [](int i) { return "StartdState = Idle\nCustomMetric = " + std::to_string(i) + "\n"; };
  // Within 2 to 260 the remainder is 0 for 100 and 200, which gives the two queue daemons counted
  // below. The 7 is the twelfth of thirteen figures, and the query must find it under kTotalSteps.
  feed.schedd = [](int i) { return i % 100 == 0 ? std::string("ScheddFigures = 0 0 0 0 0 0 0 0 0 0 0 7 0\n") : ""; };
  ASSERT_EQ(feedReports(cluster, feed), "");
  ASSERT_EQ(cluster.useAs(1), "");
  vd::installPeerAuthentication();
  int count = 0, schedds = 0;
  bool all = waitUntil(
      [&] {
        VdQueryMachines q;
        q.setRequest(1, nullptr, 0, 0);
        int status = 0;
        // The lambda runs again until it returns true or the bound ends, so both counts start
        // afresh with each query; otherwise schedds would add up over the polls.
        count = schedds = 0;
        for (Element* e = q.getObjs(2, nullptr, &count, &status); e != nullptr; e = q.nextObj()) {
          auto* m = static_cast<VdMachine*>(e);
          // The feed gave machine i the metric i, so a report credited to the wrong machine shows
          // up as a name that disagrees with its number.
          EXPECT_EQ(std::string("node") + std::to_string(m->customMetric()), m->name().c_str());
          if (m->scheddFigure(VdMachine::kTotalSteps) == 7) ++schedds;
        }
        return count == 259 && schedds == 2;
      },
      60);
  EXPECT_TRUE(all) << count << " machines, " << schedds << " queue daemons";
  // The configuration and the environment belong to the whole process, so they are cleared lest a
  // later test in this binary runs as a machine of this cluster.
  vd::clearConfig();
  unsetenv("VANDL_CONFIG");
  unsetenv("VANDL_HOSTNAME");
}

}  // namespace
}  // namespace vd_test
