// Duplicates at the real central manager: vdpeer as the queue daemons of
// node2 and node3, each offering a copy of one job that came from another
// cluster. The first holder's copy stays; the second is ordered removed
// (148) and its reports never change the kept copy.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "negotiator/tests/negotiation_cluster.h"

namespace vd_test {
namespace {

class DuplicatesTest : public NegotiationTest {
 protected:
  // One step of class short; with `cluster` a cluster record naming it.
  std::string jobFileFor(const std::string& cluster) {
    std::string path = cluster_->dir() + "/dup" + std::to_string(++files_) + ".cmd";
    std::ofstream(path) << "#!/bin/sh\n# @ class = short\n"
                        << (cluster.empty() ? "" : "# @ cluster_list = " + cluster + "\n") << "# @ queue\n";
    return path;
  }
  // JobArrived 7 from `qd` (the queue daemon of `holder`) for job
  // `host`.`number`; the answer's first number.
  std::string arrive(VdPeerProcess& qd, const std::string& holder, const std::string& host, int number,
                     const std::string& cluster) {
    std::string job = "job:" + jobFileFor(cluster) + ";host=" + host + ";number=" + std::to_string(number) +
                      ";holder=" + holder + ";owner=vdtest1";
    EXPECT_EQ(qd.command("send node1 9614 7 word 0x23000007 expect int " + job + " end"), "");
    std::vector<std::string> out = qd.linesWith({jsonField("dir", "out"), codeIs(7)});
    if (out.empty()) return "no answer";
    size_t at = out.back().find("\"answer\":[");
    return at == std::string::npos ? out.back() : out.back().substr(at + 10, out.back().find(']', at) - at - 10);
  }
};

TEST_F(DuplicatesTest, TheSecondHoldersCopyIsOrderedRemovedAndChangesNothing) {
  startCluster("", "near: type = cluster\n  local = true\n  inbound_hosts = node2 node3\n"
                   "far: type = cluster\n  inbound_hosts = farhost\n  outbound_hosts = farhost\n");
  ready();
  ASSERT_EQ(qd2_->command("rule 148 read str,eor answer int:1"), "");
  ASSERT_EQ(qd3_->command("rule 148 read str,eor answer int:1"), "");
  EXPECT_EQ(arrive(*qd2_, "node2", "farhost", 5, "near"), "1");
  ASSERT_EQ(logHas("JobArrived: job farhost.5 with 1 steps from node2."), "");
  EXPECT_EQ(arrive(*qd3_, "node3", "farhost", 5, "near"), "1");
  std::string why;
  std::string order = qd3_->waitLine({jsonField("dir", "in"), codeIs(148)}, 30, 1, &why);
  ASSERT_NE(order, "") << why;
  EXPECT_TRUE(has(order, "\"items\":[\"farhost.5\",\"eor\"]")) << order;
  EXPECT_EQ(count(*qd2_, 148), 0u);
  EXPECT_EQ(logHas("Job farhost.5 of node3 duplicates the copy of node2, which stays"), "");

  // The duplicate's removal report leaves the kept copy alone.
  ASSERT_EQ(report(*qd3_, 8, "farhost.5.0", 0), "");
  EXPECT_EQ(logHas("reported step farhost.5.0 of the queue daemon of node2; the report changes nothing"), "");

  // A job without a cluster record has one holder: a second is refused.
  EXPECT_EQ(arrive(*qd2_, "node2", "farhost", 6, ""), "1");
  EXPECT_EQ(arrive(*qd3_, "node3", "farhost", 6, ""), "-1");
  EXPECT_EQ(logHas("Job farhost.6 of node3 is held by node2 already; the copy has no cluster record"), "");
  EXPECT_EQ(count(*qd3_, 148), 1u);
}

}  // namespace
}  // namespace vd_test
