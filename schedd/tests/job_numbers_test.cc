// The job numbers GetJobid hands out: used once, by the proved peer they
// were given to, with the host text they came with, and only while alive.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "schedd/job_numbers.h"

namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(JobNumbers, ANumberServesItsOwnPeerOnce) {
  JobNumbers n;
  n.handOut(7, 1001, "node2", "node1", hours(1));
  std::string why;
  struct Claim {
    uid_t uid;
    const char* peerHost;
    const char* host;
    const char* refusal;  // "" : claimed
  };
  const Claim kClaims[] = {
      {1002, "node2", "node1", "handed to another submitter"},
      {1001, "node3", "node1", "handed to another submitter"},
      {1001, "node2", "NODE1", "names another queue daemon host"},
      {1001, "node2", "node1", ""},  // the refusals above cost it nothing
      {1001, "node2", "node1", "used already"},
  };
  for (const Claim& c : kClaims) {
    SCOPED_TRACE(std::to_string(c.uid) + " " + c.peerHost + " " + c.host);
    why.clear();
    bool claimed = n.claim(7, c.uid, c.peerHost, c.host, &why);
    EXPECT_EQ(claimed, *c.refusal == '\0');
    if (!claimed) {
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }
  }
  EXPECT_EQ(n.outstanding(), 0);
}

// An unused number dies after its lifetime: it is forgotten, and the job
// that comes late under it is refused.
TEST(JobNumbers, AnUnusedNumberExpires) {
  JobNumbers n;
  n.handOut(8, 1001, "node2", "node1", milliseconds(0));
  std::string why;
  EXPECT_FALSE(n.claim(8, 1001, "node2", "node1", &why));
  EXPECT_NE(why.find("timed out"), std::string::npos) << why;

  n.handOut(9, 1001, "node2", "node1", milliseconds(100));
  n.handOut(10, 1001, "node2", "node1", hours(1));
  EXPECT_EQ(n.outstanding(), 2);
  // Bounded: the short one goes within a few seconds, the long one stays.
  for (int i = 0; i < 6000 && n.outstanding() > 1; ++i) usleep(10000);
  EXPECT_EQ(n.outstanding(), 1) << "number 9 outlived its 100 ms by a minute";
  EXPECT_FALSE(n.claim(9, 1001, "node2", "node1", &why));
  EXPECT_NE(why.find("timed out"), std::string::npos) << why;
  EXPECT_TRUE(n.claim(10, 1001, "node2", "node1", &why)) << why;
}

}  // namespace
