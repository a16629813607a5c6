// Jobs with files between whole clusters of one host, on the group of
// multicluster_jobs_fixture.h: a cluster input file goes to c2 with the job
// and comes back as its output, and a job whose steps run different
// programs arrives with each step's own.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/multicluster_jobs_fixture.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/test_users.h"

namespace vd_e2e {
namespace {

class MulticlusterJobsFilesTest : public MulticlusterJobsFixture {
 protected:
  void startWithFiles(bool ssl) {
    startGroup(ssl);
    if (HasFatalFailure()) return;
    writeFilesJob();
  }

  // The whole road with the cluster files, and what Done means for it:
  // the output came home (mail 11 in c2n2's log) before the job left
  // c2n2's queue.
  void filesTravelBothWays() {
    roadRunsOnce("files.cmd");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(has(log(2, 2), outputReturned(jobIdOf(log(1, 2))))) << log(2, 2);
    outputCameHome();
    EXPECT_TRUE(vd_test::waitUntil([&] { return userProxies() == 0; }, 60)) << "a vduserproxy is left";
  }
};

TEST_F(MulticlusterJobsFilesTest, AClusterInputFileTravelsWithTheJobAndItsOutputComesHome) {
  startWithFiles(false);
  if (HasFatalFailure()) return;
  filesTravelBothWays();
}

TEST_F(MulticlusterJobsFilesTest, TheSameFilesOverTls) {
  startWithFiles(true);
  if (HasFatalFailure()) return;
  filesTravelBothWays();
}

// The job command file is the second step's program, so the parser gives
// it the first index; sent by index, each step still runs its own program.
TEST_F(MulticlusterJobsFilesTest, EachStepRunsItsOwnProgramInC2) {
  startGroup();
  if (HasFatalFailure()) return;
  RoadCluster& road = group_->road(1);
  const std::string w = road.work();
  road.write("one.sh", "#!/bin/sh\necho \"one $(id -un)\" >> " + w + "/marker\n", 0755);
  const std::string step = "# @ output = /dev/null\n# @ error = /dev/null\n# @ class = small\n";
  road.write("two.cmd",
             "#!/bin/sh\n# @ step_name = one\n# @ executable = " + w + "/one.sh\n" + step + "# @ queue\n" +
                 "# @ step_name = two\n# @ executable = " + w + "/two.cmd\n" + step + "# @ queue\n" +
                 "echo \"two $(id -un)\" >> " + w + "/marker\n",
             0755);
  vd_test::CommandResult r = submit(240, "c2", "two.cmd");
  ASSERT_EQ(r.status, 0) << r.out << r.err << log(1, 1) << log(2, 2);
  std::string id = jobIdOf(r.out);
  ASSERT_NE(id, "") << r.out;
  const std::string user = vd_test::testUser(1).name;
  ranOnceInC2(id, "one " + user + "\ntwo " + user + "\n");
}

}  // namespace
}  // namespace vd_e2e
