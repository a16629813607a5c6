// vdpeer's object items: a job from a job command file, logged with each
// step's id, state and flag word.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/test_cluster.h"
#include "tests/support/vdpeer_process.h"

namespace vd_test {
namespace {

TEST(VdPeerItemsTest, JobFixtureTravelsWithItsStepsStatesAndFlags) {
  TestCluster cluster(ClusterOptions::of(2));
  ASSERT_TRUE(cluster.ok()) << cluster.why();
  VdPeerProcess server(cluster, 1);
  VdPeerProcess client(cluster, 2);
  ASSERT_TRUE(server.ok() && client.ok());
  ASSERT_EQ(server.command("listen 9700"), "");
  std::string file = cluster.machineDir(2) + "/job.cmd";
  { std::ofstream(file) << "# @ executable = /bin/true\n# @ queue\n# @ queue\n"; }
  ASSERT_EQ(server.command("rule 25 read elem,eor"), "");
  ASSERT_EQ(client.command("send node1 9700 25 word 0x23000019 job:" + file + ";host=node2;number=7;states=0,2;flags=4"),
            "");
  std::string why;
  std::string in = server.waitLine({jsonField("dir", "in"), jsonField("code", 25)}, 20, 1, &why);
  ASSERT_NE(in, "") << why;
  EXPECT_NE(in.find("\"job\":\"node2.7\",\"steps\":[[\"node2.7.0\",0,4],[\"node2.7.1\",2,0]]"), std::string::npos)
      << in;
}

}  // namespace
}  // namespace vd_test
