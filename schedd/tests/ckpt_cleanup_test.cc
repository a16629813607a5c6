// The checkpoint clean-up pass in process: the program runs as the
// administrative user on the list moved aside for it, and what it leaves
// goes back on the list beside what was recorded meanwhile; a program that
// cannot run loses no entry; no list runs nothing.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "schedd/spool_names.h"
#include "schedd/tests/schedd_test_support.h"
#include "tests/support/reaper.h"
#include "vdapi/tests/log/log_test_support.h"

namespace {

using schedd_test::DaemonTest;

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  std::sort(out.begin(), out.end());
  return out;
}

class CkptCleanupTest : public DaemonTest {
 protected:
  std::string extraConfig() override {
    program_ = dir_ + "/cleanup.sh";
    return "VANDL_USERID = root\nCKPT_CLEANUP_INTERVAL = 600\nCKPT_CLEANUP_PROGRAM = " + program_ + "\n";
  }
  void SetUp() override {
    DaemonTest::SetUp();
    list_ = std::string(spool::ckptFileList(string(spool_.c_str())).c_str());
  }
  void script(const std::string& body, mode_t mode = 0755) {
    std::ofstream(program_) << "#!/bin/sh\n" << body << "\n";
    chmod(program_.c_str(), mode);
  }
  int tempFiles() {
    int n = 0;
    if (DIR* d = opendir(spool_.c_str())) {
      while (dirent* e = readdir(d)) n += strncmp(e->d_name, "ckpt_file_list_", 15) == 0;
      closedir(d);
    }
    return n;
  }
  std::string program_, list_;
  vd_test::ReaperThread reaper_;
};

TEST_F(CkptCleanupTest, TheProgramWorksOnTheListMovedAsideAndWhatItLeavesComesBack) {
  std::ofstream(list_) << "/c/a\n/c/b\n/c/c\n/c/d\n";
  std::string out = dir_ + "/ran";
  // It deals with the first two entries; meanwhile a new one is recorded.
  script("echo \"$(id -u) $2\" > " + out + "\nsed -i '1,2d' \"$1\"\necho /c/new >> " + list_);
  daemon_->ckptCleanupTimer().IntervalAction();
  std::ifstream ran(out);
  std::string uid, interval;
  ran >> uid >> interval;
  EXPECT_EQ(uid, "0");  // the administrative user of this configuration
  EXPECT_EQ(interval, "600");
  EXPECT_EQ(lines(list_), (std::vector<std::string>{"/c/c", "/c/d", "/c/new"}));
  EXPECT_EQ(tempFiles(), 0);
}

TEST_F(CkptCleanupTest, AProgramThatCannotRunLeavesTheListWhole) {
  std::ofstream(list_) << "/c/a\n/c/b\n";
  script("exit 0", 0644);
  daemon_->ckptCleanupTimer().IntervalAction();
  EXPECT_EQ(lines(list_), (std::vector<std::string>{"/c/a", "/c/b"}));
  EXPECT_EQ(tempFiles(), 0);
}

TEST_F(CkptCleanupTest, NoListRunsNothing) {
  std::string out = dir_ + "/ran";
  script("touch " + out);
  daemon_->ckptCleanupTimer().IntervalAction();
  struct stat st;
  EXPECT_NE(stat(out.c_str(), &st), 0);
  EXPECT_NE(stat(list_.c_str(), &st), 0);
  EXPECT_EQ(tempFiles(), 0);
}

}  // namespace
