/*
 * Checks the loopback test cluster that other tests stand on: the addresses and files it lays out,
 * the programs it runs as its machines, and its bounded waits. A cluster is built from its options
 * and must report ok() before use. After that a test either takes on a machine's identity with
 * useAs(), which makes param() and the resolver answer for that machine, or starts a child program
 * that receives the identity through its environment. Calls that can fail return an empty string
 * for success and the reason otherwise, so the tests compare with "". Tests that call useAs()
 * clear the configuration and environment at their end, since both are shared by the whole
 * process.
 */
#include "tests/support/test_cluster.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vdapi/config/configuration.h"
#include "vdapi/net/resolver.h"

namespace vd_test {
namespace {

TEST(TestClusterTest, EachMachineHasItsAddressDirectoriesAndStanza) {
  ClusterOptions o = ClusterOptions::of(3);
  o.central_managers = {2};
  TestCluster cluster(o);
  ASSERT_TRUE(cluster.ok()) << cluster.why();
  // rfind with position 0 can match at the start alone, so a result of 0 means the block begins
  // with this prefix.
  EXPECT_EQ(cluster.block().rfind("127.", 0), 0u);
  EXPECT_NE(cluster.block().rfind("127.0.", 0), 0u) << "127.0.0.0/24 stays free: " << cluster.block();
  ASSERT_EQ(cluster.useAs(3), "");
  SimpleVector<string> addresses;
  string canonical;
  ASSERT_TRUE(vd::resolveName("node3", &canonical, &addresses));
  ASSERT_EQ(addresses.size(), 1);
  EXPECT_EQ(std::string(addresses[0].c_str()), cluster.address(3));
  EXPECT_EQ(std::string(param("LOG").c_str()), cluster.logDir(3));
  EXPECT_EQ(std::string(param("COMM").c_str()), cluster.commDir(3));
  EXPECT_EQ(std::string(param("SPOOL").c_str()), cluster.spoolDir(3));
  EXPECT_EQ(std::string(param("EXECUTE").c_str()), cluster.executeDir(3));
  EXPECT_EQ(std::string(param("NEGOTIATOR_LOG").c_str()), cluster.logFile(3, "NEGOTIATOR"));
  EXPECT_EQ(std::string(param("CENTRAL_MANAGER_LIST").c_str()), "node2");
  EXPECT_EQ(std::string(param("MACHINE_LIST").c_str()), "node1 node2 node3");
  vd::clearConfig();
  unsetenv("VANDL_CONFIG");
  unsetenv("VANDL_HOSTNAME");
}

TEST(TestClusterTest, ClustersAliveAtOnceHoldDistinctBlocks) {
  // Both clusters live until the end of the test, so the second has to choose its block while the
  // first still holds its own.
  TestCluster a(ClusterOptions::of(1));
  TestCluster b(ClusterOptions::of(1));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.block(), b.block());
}

// Past 250 machines a cluster holds the next block of the same B too:
// machine 251 is .1 of it, and no other cluster can take that block.
TEST(TestClusterTest, AClusterOfMoreThanOneBlockHoldsConsecutiveBlocks) {
  TestCluster big(ClusterOptions::of(260));
  ASSERT_TRUE(big.ok()) << big.why();
  const std::string first = big.block();
  const std::string last250 = big.address(250), next = big.address(251);
  EXPECT_EQ(last250, first + ".250");
  // The block is three numbers without the machine's part, so the following block comes from
  // adding one to the last of them: 127.5.8 would give 127.5.9.
  size_t dot = first.rfind('.');
  std::string second = first.substr(0, dot + 1) + std::to_string(std::stoi(first.substr(dot + 1)) + 1);
  EXPECT_EQ(next, second + ".1");
  // Machine 260 is the tenth past the 250 of the first block, hence .10 of the second.
  EXPECT_EQ(big.address(260), second + ".10");
  ASSERT_EQ(big.useAs(251), "");
  SimpleVector<string> addresses;
  ASSERT_TRUE(vd::resolveName("node251", nullptr, &addresses));
  ASSERT_EQ(addresses.size(), 1);
  EXPECT_EQ(std::string(addresses[0].c_str()), next);
  vd::clearConfig();
  unsetenv("VANDL_CONFIG");
  unsetenv("VANDL_HOSTNAME");
  // Each small cluster is gone at the end of its round while the big one stays alive, so every
  // round makes a new choice that must avoid both held blocks. A single round could miss them by
  // luck.
  for (int i = 0; i < 20; ++i) {
    TestCluster other(ClusterOptions::of(1));
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other.block(), first);
    EXPECT_NE(other.block(), second);
  }
}

TEST(TestClusterTest, ProgramRunsAsItsMachineAndStopsOnSigterm) {
  TestCluster cluster(ClusterOptions::of(3));
  ASSERT_TRUE(cluster.ok()) << cluster.why();
  // The word after the script becomes $0 of the shell. exec puts sleep in the shell's own process,
  // so the signal sent by stop() reaches the sleeping program directly and the status is that of
  // its death by SIGTERM.
  ClusterProgram* p = cluster.start(
      2, "/bin/sh", {"-c", "echo host=$VANDL_HOSTNAME config=$VANDL_CONFIG args=$0; exec sleep 60", "x"});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(TestCluster::waitForText(p->outputFile(), "host=node2 config=" + cluster.configFile()), "");
  EXPECT_TRUE(p->running());
  int status = p->stop();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_FALSE(p->running());
}

TEST(TestClusterTest, ProgramIgnoringSigtermIsKilledAfterTheBound) {
  TestCluster cluster(ClusterOptions::of(1));
  ASSERT_TRUE(cluster.ok()) << cluster.why();
  // The trap is set before "ready" is printed, so once that text is seen the shell surely ignores
  // SIGTERM. Without the wait, an early SIGTERM could end it and the test would see the wrong
  // signal.
  ClusterProgram* p =
      cluster.start(1, "/bin/sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"});
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(TestCluster::waitForText(p->outputFile(), "ready"), "");
  int status = p->stop(0.3);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(TestClusterTest, ExitStatusIsKept) {
  TestCluster cluster(ClusterOptions::of(1));
  ASSERT_TRUE(cluster.ok()) << cluster.why();
  ClusterProgram* p = cluster.start(1, "/bin/sh", {"-c", "exit 3"});
  ASSERT_NE(p, nullptr);
  int status = p->waitExit(20);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // The process has already been waited for, so stop() has to return the status kept from
  // waitExit() rather than one of its own making.
  EXPECT_EQ(p->stop(), status);
}

TEST(TestClusterTest, WaitsNameWhatTheyWaitedFor) {
  TestCluster cluster(ClusterOptions::of(2));
  ASSERT_TRUE(cluster.ok()) << cluster.why();
  // Nothing writes this text, so the wait must run out. The short bound keeps the test quick, and
  // the message must name both the text and the log file.
  std::string why = cluster.waitForLog(1, "NEGOTIATOR", "never written", 0.05);
  EXPECT_NE(why.find("never written"), std::string::npos) << why;
  EXPECT_NE(why.find(cluster.logFile(1, "NEGOTIATOR")), std::string::npos) << why;
  why = cluster.waitForPort(2, 9614, 0.05);
  EXPECT_NE(why.find(cluster.address(2) + ":9614"), std::string::npos) << why;
}

TEST(TestClusterTest, WaitForPortSeesAListener) {
  TestCluster cluster(ClusterOptions::of(2));
  ASSERT_TRUE(cluster.ok()) << cluster.why();
  // The test process itself listens on machine 2's address. It never calls accept, as a listening
  // socket is enough for the wait to succeed.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(9614);
  inet_pton(AF_INET, cluster.address(2).c_str(), &at.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << strerror(errno);
  ASSERT_EQ(listen(fd, 4), 0);
  EXPECT_EQ(cluster.waitForPort(2, 9614, 5), "");
  close(fd);
}

TEST(TestClusterTest, UnlistedMachineHasNoStanzaAndIsOutsideTheMachineList) {
  ClusterOptions o = ClusterOptions::of(3);
  o.unlisted = {3};
  TestCluster cluster(o);
  ASSERT_TRUE(cluster.ok()) << cluster.why();
  std::string admin = TestCluster::read(cluster.adminFile());
  EXPECT_NE(admin.find("node2: type = machine"), std::string::npos);
  EXPECT_EQ(admin.find("node3:"), std::string::npos);
  EXPECT_NE(TestCluster::read(cluster.hostsFile()).find(cluster.address(3) + " node3"), std::string::npos);
  // The newline in the searched text pins the end of the list, so "node1 node2 node3" would not
  // match. The unlisted machine still has its line in the hosts file and can be reached by name.
  EXPECT_NE(TestCluster::read(cluster.configFile()).find("MACHINE_LIST = node1 node2\n"), std::string::npos);
}

}  // namespace
}  // namespace vd_test
