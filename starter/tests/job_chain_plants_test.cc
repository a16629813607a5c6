// Another user plants things where the owner's next steps will run: in
// the execute folder a link to the owner's private folder, a folder of
// his own, a link to a root folder; at a step's child socket in COMM a
// file; and a plant made again and again while a step starts. With the
// real machine daemon and starter, every one of the owner's steps runs
// and completes, the plants' targets stay as they were, and the log says
// whose plant was moved aside.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "starter/tests/job_chain_fixture.h"

namespace {

using job_chain_test::JobChainTest;
using startd_test::Report;

class JobChainPlantsTest : public JobChainTest {
 protected:
  // Runs `body` as the other user (test user 2) in a child; its pid.
  pid_t asOther(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    const vd_test::TestUser& other = vd_test::testUser(1);
    if (setgroups(0, nullptr) != 0 || setgid(other.gid) != 0 || setuid(other.uid) != 0) _exit(255);
    _exit(body() & 0xFF);
  }
  int waitChild(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  static struct stat lstatOf(const std::string& path) {
    struct stat st{};
    lstat(path.c_str(), &st);
    return st;
  }
};

TEST_F(JobChainPlantsTest, PlantedRunFoldersAndSocketsNeverRejectTheOwnersSteps) {
  ASSERT_EQ(startStartd(programFolder()), "");
  program("#!/bin/sh\necho ran\nexit 0\n");
  const vd_test::TestUser& owner = vd_test::testUser(0);
  const vd_test::TestUser& other = vd_test::testUser(1);
  const std::string execute = cluster_->executeDir(2);
  // The targets: the owner's private folder and a root folder.
  const std::string privateDir = ownFolder("private");
  ASSERT_EQ(chmod(privateDir.c_str(), 0700), 0);
  const std::string rootDir = files_.file("rootonly");
  ASSERT_EQ(mkdir(rootDir.c_str(), 0700), 0);
  struct Plant {
    const char* what;
    std::string path;
    std::function<int(const std::string&)> make;
  };
  const Plant kPlants[] = {
      {"a link to the owner's private folder", execute + "/" + stepIdOf(14),
       [&](const std::string& at) { return symlink(privateDir.c_str(), at.c_str()); }},
      {"a folder of the other user", execute + "/" + stepIdOf(15),
       [](const std::string& at) { return mkdir(at.c_str(), 0777); }},
      {"a link to a root folder", execute + "/" + stepIdOf(16),
       [&](const std::string& at) { return symlink(rootDir.c_str(), at.c_str()); }},
      {"a file at the child socket", cluster_->commDir(2) + "/." + stepIdOf(17) + "_child_sun",
       [](const std::string& at) { return close(creat(at.c_str(), 0666)) == 0 ? 0 : 1; }},
  };
  for (const Plant& p : kPlants) {
    ASSERT_EQ(waitChild(asOther([&] { return p.make(p.path) == 0 ? 0 : 1; })), 0) << p.what;
  }
  for (int number = 14; number <= 17; ++number) {
    SCOPED_TRACE(kPlants[number - 14].what);
    ASSERT_EQ(jobStart(serialJob(number)), 1);
    Report r = finalReport(stepIdOf(number));
    EXPECT_EQ(r.state, Status::COMPLETE) << r.message;
    EXPECT_EQ(vd_test::TestCluster::read(iwd_ + "/out"), "ran\n");
  }

  // A plant made again and again while the step starts.
  const std::string raced = execute + "/" + stepIdOf(18);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t planter = asOther([&] {
    (void)!::write(ready[1], "x", 1);
    for (int i = 0; i < 200000; ++i) {
      if (access((raced + ".stop").c_str(), F_OK) == 0) return 0;
      (void)!symlink(rootDir.c_str(), raced.c_str());
    }
    return 0;
  });
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(jobStart(serialJob(18)), 1);
  Report r = finalReport(stepIdOf(18));
  std::ofstream(raced + ".stop") << "";
  ASSERT_EQ(waitChild(planter), 0);
  EXPECT_EQ(r.state, Status::COMPLETE) << r.message;

  // The targets are untouched; the log says whose plants were moved.
  EXPECT_EQ(lstatOf(privateDir).st_mode & 07777, 0700u);
  EXPECT_EQ(lstatOf(privateDir).st_uid, owner.uid);
  EXPECT_EQ(lstatOf(rootDir).st_uid, 0u);
  EXPECT_EQ(lstatOf(rootDir).st_mode & 07777, 0700u);
  std::string log = vd_test::TestCluster::read(cluster_->logFile(2, "STARTD"));
  for (int number = 14; number <= 16; ++number) {
    EXPECT_NE(log.find(execute + "/" + stepIdOf(number) + " (a "), std::string::npos) << log;
  }
  EXPECT_NE(log.find("of uid " + std::to_string(other.uid) + ") was moved aside to " + execute + "/.vandl_aside/"),
            std::string::npos)
      << log;
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
