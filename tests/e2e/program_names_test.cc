// Every daemon and the starter name themselves in the texts that begin
// with the program's name: on a cluster of one machine under its master, a
// request each program refuses logs "<program>: Filter prevented
// transaction from executing.", and the queue daemon's mail about a
// history file it cannot write names it in the subject and in each line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>


#include <string>
#include <vector>

#include "tests/e2e/road_cluster.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/vdpeer_process.h"

namespace {

using vd_e2e::submittedJob;

const char kRefused[] = ": Filter prevented transaction from executing.";

class ProgramNamesTest : public vd_test::TestUsersTest {};

TEST_F(ProgramNamesTest, EachProgramBeginsItsTextsWithItsName) {
  vd_e2e::RoadSpec spec;
  spec.debug = "D_FULLDEBUG D_DAEMON";
  vd_e2e::RoadCluster road(spec);
  ASSERT_EQ(road.why(), "");
  // A folder where the history file should be: no record can be appended.
  ASSERT_EQ(mkdir(road.historyFile(1).c_str(), 0755), 0);
  ASSERT_EQ(road.start(), "");
  vd_test::TestCluster& cluster = road.cluster();

  const std::string release = road.work() + "/release";
  road.write("wait.sh", "#!/bin/sh\n" + vd_e2e::waitForFile(release), 0755);
  road.write("job.cmd", "# @ class = small\n# @ executable = " + road.work() +
                            "/wait.sh\n# @ notification = never\n# @ queue\n");
  vd_test::CommandResult submit = road.run(1, 0, "vdsubmit", {"job.cmd"});
  const std::string job = submittedJob(submit);
  ASSERT_NE(job, "") << submit.out << submit.err;
  const std::string step = job + ".0";
  const std::string childSocket = cluster.commDir(1) + "/." + step + "_child_sun";
  ASSERT_TRUE(vd_test::waitUntil([&] { return access(childSocket.c_str(), F_OK) == 0; }, 120))
      << "the step never started: no " << childSocket;

  // Each program, where it listens, and a request the job's owner may not
  // send it. The starter's is a record type its child socket refuses.
  struct Row {
    const char* program;
    const char* log;
    std::string target;
    int code;
  };
  const Row rows[] = {
      {"Vandl_master", "MASTER", "node1 9616", 36},
      {"Vandl_negotiator", "NEGOTIATOR", "node1 9614", 8},
      {"Vandl_schedd", "SCHEDD", "node1 9605", 45},
      {"Vandl_startd", "STARTD", "node1 9611", 63},
      {"Vandl_starter", "", "unix:" + childSocket, 64},
  };
  vd_test::VdPeerProcess owner(cluster, 1, {"--user", vd_test::testUser(0).name});
  ASSERT_TRUE(owner.ok());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.program);
    // The refusal closes the connection; what the send saw does not matter.
    owner.command("send " + r.target + " " + std::to_string(r.code) + " expect none");
    const std::string line = std::string(r.program) + kRefused;
    if (*r.log) {
      EXPECT_EQ(cluster.waitForLog(1, r.log, line, 30), "");
    } else {
      std::string logs;
      EXPECT_TRUE(vd_test::waitUntil(
          [&] {
            logs = cluster.starterLogs(1);
            return logs.find(line) != std::string::npos;
          },
          30))
          << "no starter's log holds \"" << line << "\"";
    }
  }

  // The step's end cannot go into the history: the administrators' mail
  // names the queue daemon.
  road.write("release", "");
  std::string mail;
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        mail = road.mail("root");
        return mail.find("Problem with history file.") != std::string::npos;
      },
      180))
      << "no mail about the history file:\n" << mail;
  EXPECT_NE(mail.find("Vandl_schedd: Problem with history file."), std::string::npos) << mail;
  // The job is named by its default name, its command file's.
  EXPECT_NE(mail.find("Vandl_schedd: Error appending job job.cmd "), std::string::npos) << mail;
  EXPECT_EQ(mail.find("\n: "), std::string::npos) << mail;
}

}  // namespace
