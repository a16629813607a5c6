// Steps in control groups: with STARTD_CGROUP_ROOT on a cgroup v2 mount a
// step's starter and everything it starts run in the step's group, and
// when the starter dies the group is killed as a whole and removed. The
// test mounts the cgroup v2 hierarchy itself, in a mount namespace of its
// own, so it needs no cgroup mount on the host.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "startd/tests/startd_fixture.h"
#include "tests/support/fixture_required.h"
#include "tests/support/mount_namespace.h"
#include "vdapi/net/command_codes.h"

namespace startd_test {
namespace {

constexpr int kDispatch = 1700000300;

// The cgroup v2 hierarchy at `at`, in a private mount namespace; "" or
// why it cannot be had.
std::string mountCgroup2(const std::string& at) {
  if (mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return "mkdir " + at + ": " + strerror(errno);
  if (std::string why = vd_test::enterPrivateMountNamespace(at); !why.empty()) return why;
  if (mount("none", at.c_str(), "cgroup2", 0, nullptr) != 0)
    return "mount -t cgroup2 " + at + ": " + strerror(errno) + " (the kernel has no cgroup v2?)";
  return "";
}

pid_t pidAfter(const std::string& record, const std::string& word) {
  size_t at = record.find(word);
  return at == std::string::npos ? -1 : atoi(record.c_str() + at + word.size());
}

bool alive(pid_t pid) {
  std::string stat = vd_test::TestCluster::read("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class StartdCgroupTest : public StartdTest {
 protected:
  void TearDown() override {
    StartdTest::TearDown();
    // A group outlives its mount: whatever a failed run left goes.
    if (!root_.empty()) {
      rmdir((root_ + "/step-" + stepIdOf(70)).c_str());
      rmdir(root_.c_str());
    }
    if (!mount_.empty())
      while (umount2(mount_.c_str(), MNT_DETACH) == 0) {
      }
  }
  std::string mount_, root_;
};

}  // namespace

TEST_F(StartdCgroupTest, AStepRunsInItsGroupAndTheGroupIsKilledWhenItsStarterDies) {
  std::string at = files_.file("cgroup");
  VD_REQUIRE_FIXTURE(mountCgroup2(at));
  mount_ = at;
  root_ = at + "/vdtest-" + std::to_string(getpid());
  script("first:fetch\nfirst:status 4\nfirst:grandchild\nfirst:waitsignal\nrecovery:fetch\nrecovery:status 15\n"
         "recovery:exit 0\n");
  ASSERT_EQ(startStartd("    STARTD_CGROUP_ROOT = " + root_ + "\n"), "");
  ASSERT_EQ(cluster_->waitForLog(2, "STARTD", "Steps run in control groups under " + root_), "");
  ASSERT_EQ(jobStart(makeJob(70, kDispatch)), 1);
  ASSERT_EQ(waitRecord("grandchild "), "");
  std::string rec = record();
  pid_t starter = pidAfter(rec, "pid ");
  pid_t grandchild = pidAfter(rec, "grandchild ");
  ASSERT_GT(starter, 0);
  ASSERT_GT(grandchild, 0);
  // The v2 line of /proc/<pid>/cgroup (v1 hierarchies may have lines too).
  const std::string group = "\n0::/vdtest-" + std::to_string(getpid()) + "/step-" + stepIdOf(70) + "\n";
  for (pid_t p : {starter, grandchild}) {
    std::string cgroups = "\n" + vd_test::TestCluster::read("/proc/" + std::to_string(p) + "/cgroup");
    EXPECT_NE(cgroups.find(group), std::string::npos) << p << cgroups;
  }

  // The starter dies: its whole group goes, the grandchild that ignores
  // SIGTERM too, and the one recovery starter ends the step.
  kill(starter, SIGKILL);
  EXPECT_EQ(waitFor([&] { return !alive(grandchild); }), "");
  ASSERT_EQ(waitReports(vd::kCmdAcctUpdate, 1), "");
  EXPECT_EQ(recordCount("argv"), 2);
  EXPECT_EQ(reports(vd::kCmdJobStatus).back().state, 15);
  EXPECT_EQ(waitFor([&] { return access((root_ + "/step-" + stepIdOf(70)).c_str(), F_OK) != 0; }), "");
}

TEST_F(StartdCgroupTest, StatisticsComeFromTheStepsGroup) {
  std::string at = files_.file("cgroup");
  VD_REQUIRE_FIXTURE(mountCgroup2(at));
  mount_ = at;
  root_ = at + "/vdtest-" + std::to_string(getpid());
  script("fetch\nstatus 4\nwaitsignal\nstatus 13\nexit 0\n");
  vd_test::ClusterOptions o = cluster_->options();
  o.config_extra += "ENFORCE_RESOURCE_USAGE = true\n";
  cluster_->rewrite(o);
  ASSERT_EQ(cluster_->useAs(1), "");
  ASSERT_EQ(startStartd("    STARTD_CGROUP_ROOT = " + root_ + "\n"), "");
  ASSERT_EQ(jobStart(makeJob(70, kDispatch)), 1);
  ASSERT_EQ(waitReports(vd::kCmdJobStatus, 1), "");
  // "answer 0 <CPU microseconds> <percent> <memory KB> <peak KB>".
  std::string got = sendAs(*cluster_, 1, 0, 0, "tcp", vd::kCmdQueryZrmStat, stepIdOf(70));
  ASSERT_EQ(got.rfind("answer 0 ", 0), 0u) << got;
  std::istringstream in(got.substr(9));
  long long cpu = -1, peak = -1;
  int pct = -1, mem = -1;
  in >> cpu >> pct >> mem >> peak;
  EXPECT_GT(cpu, 0) << "the starter has run in the group";
  EXPECT_GE(pct, 0);
  EXPECT_GE(mem, 0);
  EXPECT_GE(peak, 0);
  EXPECT_EQ(order(vd::kCmdStartdRemove, stepIdOf(70)), 1);
  EXPECT_EQ(waitReports(vd::kCmdAcctUpdate, 1), "");
}

TEST_F(StartdTest, WithoutACgroupV2MountStepsRunWithoutGroups) {
  std::string root = files_.file("plain") + "/vandl.startd";
  ASSERT_EQ(startStartd("    STARTD_CGROUP_ROOT = " + root + "\n"), "");
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", "is not on a cgroup v2 mount: steps run without control groups."), "");
}

}  // namespace startd_test
