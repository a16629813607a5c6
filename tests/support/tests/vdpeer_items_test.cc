// vdpeer's object items: a job from a job command file, logged with each
// step's id, state and flag word; a status and a reservation from their
// key = value files, with their states by name.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/test_cluster.h"
#include "tests/support/vdpeer_process.h"

namespace vd_test {
namespace {

// The client builds the job from its command file and sends it to the server, whose logged line
// proves what arrived. The rule has to be in place before the send, because it tells the server
// how to read the items of code 25.
TEST(VdPeerItemsTest, JobFixtureTravelsWithItsStepsStatesAndFlags) {
  TestCluster cluster(ClusterOptions::of(2));
  ASSERT_TRUE(cluster.ok()) << cluster.why();
  VdPeerProcess server(cluster, 1);
  VdPeerProcess client(cluster, 2);
  ASSERT_TRUE(server.ok() && client.ok());
  ASSERT_EQ(server.command("listen 9700"), "");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the client reads it. Two queue statements make two steps.
  std::string file = cluster.machineDir(2) + "/job.cmd";
  { std::ofstream(file) << "# @ executable = /bin/true\n# @ queue\n# @ queue\n"; }
  ASSERT_EQ(server.command("rule 25 read elem,eor"), "");
  // The values go to the steps in order: states 0 and 2 for steps 0 and 1, while the single flag
  // word 4 goes to step 0 and step 1 is logged with 0. The low byte of the word, 0x19, is the code
  // 25.
  ASSERT_EQ(client.command("send node1 9700 25 word 0x23000019 job:" + file + ";host=node2;number=7;states=0,2;flags=4"),
            "");
  std::string why;
  std::string in = server.waitLine({jsonField("dir", "in"), jsonField("code", 25)}, 20, 1, &why);
  ASSERT_NE(in, "") << why;
  EXPECT_NE(in.find("\"job\":\"node2.7\",\"steps\":[[\"node2.7.0\",0,4],[\"node2.7.1\",2,0]]"), std::string::npos)
      << in;
}

// A status and a reservation from their fixture files arrive with every
// key as written; a bad state name or start is refused with the line.
TEST(VdPeerItemsTest, StatusAndReservationFixturesTravelWithTheirKeys) {
  TestCluster cluster(ClusterOptions::of(2));
  ASSERT_TRUE(cluster.ok()) << cluster.why();
  // The checks below look at single fields of the elements, which the server logs with --verbose;
  // otherwise an element is logged by its type, name and key.
  VdPeerProcess server(cluster, 1, {"--verbose"});
  VdPeerProcess client(cluster, 2);
  ASSERT_TRUE(server.ok() && client.ok());
  ASSERT_EQ(server.command("listen 9700"), "");
  // The rule lists the items in the order the client sends them: the step's name, the number 17,
  // then the status element.
  ASSERT_EQ(server.command("rule 63 read str,int,elem,eor"), "");
  ASSERT_EQ(server.command("rule 123 read elem,eor"), "");
  std::string status = cluster.machineDir(2) + "/running.status";
  std::string reservation = cluster.machineDir(2) + "/node2.res";
  { std::ofstream(status) << "state = Running\nExitStatus = 256\nStartTime = 1700000000\nmessage = the step ran out of disk\n"; }
  {
    std::ofstream(reservation) << "Id = node2.3.r\nstate = ACTIVE_SHARED\nstart = 1800000000\nDuration = 30\n"
                                  "Nodes = node2 node3\nUsers = vdtest1,vdtest2\nOwner = vdtest1\n";
  }
  ASSERT_EQ(client.command("send node1 9700 63 word 0x4200003F str:node2.3.0 int:17 status:" + status), "");
  ASSERT_EQ(client.command("send node1 9700 123 word 0x2300007B reservation:" + reservation), "");
  std::string why;
  std::string st = server.waitLine({jsonField("dir", "in"), jsonField("code", 63)}, 20, 1, &why);
  ASSERT_NE(st, "") << why;
  // The state's name travels as its number: Running arrives as 4.
  for (const char* f : {"\"VD_StatusState\":4", "\"VD_StatusExitStatus\":256", "\"VD_StatusStartTime\":1700000000",
                        "\"VD_StatusMessages\":[\"the step ran out of disk\"]"})
    EXPECT_NE(st.find(f), std::string::npos) << f << " in " << st;
  std::string res = server.waitLine({jsonField("dir", "in"), jsonField("code", 123)}, 20, 1, &why);
  ASSERT_NE(res, "") << why;
  // ACTIVE_SHARED arrives as 3. The nodes were written with a space between them and the users
  // with a comma, and both must arrive as lists of two.
  for (const char* f : {"\"key\":\"node2.3.r\"", "\"VD_ReservationState\":3", "\"VD_ReservationStart\":1800000000",
                        "\"VD_ReservationNodes\":[\"node2\",\"node3\"]", "\"VD_ReservationUsers\":[\"vdtest1\",\"vdtest2\"]"})
    EXPECT_NE(res.find(f), std::string::npos) << f << " in " << res;

  struct Bad {
    const char* item;
    const char* text;
    const char* error;
  };
  const Bad kBad[] = {
      {"status", "state = Sleeping\n", "line 1: no status state Sleeping"},
      {"reservation", "Id = r\nstate = LATE\n", "line 2: no reservation state LATE"},
      {"reservation", "start = soon\n", "line 1: start wants +SECONDS or a time: soon"},
  };
  for (const Bad& b : kBad) {
    std::string file = cluster.machineDir(2) + "/bad." + b.item;
    { std::ofstream(file) << b.text; }
    // The error comes back as the reply to the command itself, so there is no need to look at the
    // server's log. Code 63 serves for the reservations too, as the file is what gets refused.
    std::string got = client.command("send node1 9700 63 " + std::string(b.item) + ":" + file);
    EXPECT_NE(got.find(b.error), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace vd_test
