// The file-system monitors over an injected statfs: which directories
// share a monitor, what a file system without inode count gets, and the
// state a reconfiguration hands on.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "master/fs_monitor.h"
#include "master/master.h"
#include "tests/support/temp_dir.h"
#include "vdapi/config/configuration.h"

namespace {

// One made-up file system as fakeStatfs reports it: `bfree` counts blocks of 1024 bytes, and half
// of `files` is reported as free inodes.
struct FakeFs {
  int id;
  long files;
  long bfree;
};

// Keyed by the exact path a test configures. It is global because fakeStatfs receives nothing but
// a path; SetUp and TearDown both empty it, so no entry reaches the next test.
std::map<std::string, FakeFs> g_fs;

int fakeStatfs(const char* path, struct statfs* out) {
  auto it = g_fs.find(path);
  if (it == g_fs.end()) {
    errno = ENOENT;
    return -1;
  }
  *out = {};
  // The members of f_fsid are not portably accessible, so its bytes are copied in. Paths with
  // equal `id` thus report the same file system; id 7 gives the "7 0" expected in the description
  // below.
  int words[2] = {it->second.id, 0};
  memcpy(&out->f_fsid, words, sizeof(words));
  out->f_bsize = 1024;
  out->f_bfree = static_cast<fsblkcnt_t>(it->second.bfree);
  out->f_files = static_cast<fsfilcnt_t>(it->second.files);
  out->f_ffree = static_cast<fsfilcnt_t>(it->second.files / 2);
  return 0;
}

class FsMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FileSystemMonitor::statfsFn = fakeStatfs;
    g_fs.clear();
  }
  void TearDown() override {
    // Drops the keys read by configure(), so that a directory set in one test is not still
    // configured in the next.
    vd::clearConfig();
    g_fs.clear();
  }
  void configure(const std::string& extra) {
    dir_.write("Vandl_admin", "node1: type = machine\n    schedd_host = true\n");
    std::string cfg = "HOSTNAME = node1\nADMIN_FILE = " + dir_.file("Vandl_admin") + "\n" + extra;
    ASSERT_EQ(config(dir_.write("Vandl_config", cfg).c_str(), 0), 0);
  }
  vd_test::TempDir dir_;
};

}  // namespace

TEST_F(FsMonitorTest, ThreeDirectoriesOnOneFileSystemShareOnePairOfMonitors) {
  g_fs["/fs/log"] = {7, 1000, 5000};
  g_fs["/fs/spool"] = {7, 1000, 5000};
  g_fs["/fs/execute"] = {7, 1000, 5000};
  configure("LOG = /fs/log\nSPOOL = /fs/spool\nEXECUTE = /fs/execute\n");
  auto monitors = buildMonitors(nullptr, nullptr);
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0]->kind(), FileSystemMonitor::kSize);
  EXPECT_EQ(monitors[1]->kind(), FileSystemMonitor::kInode);
  monitors[0]->check();
  EXPECT_EQ(std::string(monitors[0]->description().c_str()),
            "Filesystem ID = 7 0\nDirectory(ies) =/fs/log, /fs/spool, /fs/execute");
  // Terminate, suspend, notify; the suspension carries all three.
  ASSERT_EQ(monitors[0]->thresholds().size(), 3u);
  // The cast yields null if the threshold at index 1 is of another type, and the ASSERT then ends
  // the test before the flags are read.
  auto* suspend = dynamic_cast<SuspendThreshhold*>(monitors[0]->thresholds()[1].get());
  ASSERT_NE(suspend, nullptr);
  EXPECT_TRUE(suspend->logs && suspend->schedd && suspend->startd);
  EXPECT_FALSE(suspend->savelogs);
  // The value is in bytes, not blocks: 5000 * 1024 = 5120000.
  EXPECT_EQ(monitors[0]->value(), 5000LL * 1024);
}

TEST_F(FsMonitorTest, AFileSystemWithoutInodeCountGetsNoInodeMonitor) {
  // Zero total inodes is what statfs gives for a file system that keeps no inode count.
  g_fs["/fs/log"] = {8, 0, 5000};
  configure("LOG = /fs/log\nSTARTD_RUNS_HERE = false\n");
  auto monitors = buildMonitors(nullptr, nullptr);
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0]->kind(), FileSystemMonitor::kSize);
}

TEST_F(FsMonitorTest, DirectoriesOnTwoFileSystemsGetTwoPairs) {
  g_fs["/a/log"] = {1, 100, 10};
  g_fs["/b/execute"] = {2, 100, 10};
  configure("LOG = /a/log\nEXECUTE = /b/execute\n");
  auto monitors = buildMonitors(nullptr, nullptr);
  // Two ids times two kinds, size and inode.
  EXPECT_EQ(monitors.size(), 4u);
}

TEST_F(FsMonitorTest, ADirectoryThatCannotBeMeasuredIsSkipped) {
  g_fs["/fs/log"] = {3, 100, 10};
  // /missing has no entry in g_fs, so fakeStatfs fails with ENOENT and just the pair for /fs/log
  // is left.
  configure("LOG = /fs/log\nEXECUTE = /missing\n");
  auto monitors = buildMonitors(nullptr, nullptr);
  EXPECT_EQ(monitors.size(), 2u);
}

TEST_F(FsMonitorTest, TheSaveLogsDirectoryIsWatchedWheneverItIsConfigured) {
  g_fs["/fs/log"] = {4, 100, 10};
  // The same id as the log directory, so the number of monitors stays at two and the `savelogs`
  // flag has to show the difference.
  g_fs["/fs/save"] = {4, 100, 10};
  configure("LOG = /fs/log\nSAVELOGS = /fs/save\nSTARTD_RUNS_HERE = false\n");
  auto monitors = buildMonitors(nullptr, nullptr);
  ASSERT_EQ(monitors.size(), 2u);
  auto* suspend = dynamic_cast<SuspendThreshhold*>(monitors[0]->thresholds()[1].get());
  ASSERT_NE(suspend, nullptr);
  EXPECT_TRUE(suspend->savelogs);
}

TEST_F(FsMonitorTest, ThresholdsOfAReconfigurationKeepAFiredSuspension) {
  g_fs["/fs/log"] = {5, 100, 10};
  configure("LOG = /fs/log\nSTARTD_RUNS_HERE = false\nFS_SUSPEND = 20K 40K\n");
  auto first = buildMonitors(nullptr, nullptr);
  FileSystemIntervalTimer old(std::move(first), 0);  // its first pass: 10 KiB free, below 20K
  // State 0 marks a threshold that has fired, 1 one that has not.
  ASSERT_EQ(old.monitors()[0]->thresholds()[1]->state(), 0);
  // The test runs no check() on the new monitors; `old` is passed in so that their thresholds can
  // take over its states.
  auto next = buildMonitors(nullptr, &old);
  EXPECT_EQ(next[0]->thresholds()[1]->state(), 0);
  // The notify and terminate thresholds never fired.
  EXPECT_EQ(next[0]->thresholds()[0]->state(), 1);
}
