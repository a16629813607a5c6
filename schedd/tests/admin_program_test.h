// A daemon test whose daemon runs a program of the configuration as the
// administrative user, test user 1 (SorvaneUidName), as a real child: the
// test users exist, the test folder is open to them, and a reaper collects
// the children.
#ifndef SCHEDD_TESTS_ADMIN_PROGRAM_TEST_H
#define SCHEDD_TESTS_ADMIN_PROGRAM_TEST_H

#include <gtest/gtest.h>
#include <libgen.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "schedd/tests/schedd_test_support.h"
#include "tests/support/reaper.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"
#include "vdapi/config/program_names.h"
#include "vdapi/proc/process_manager.h"

namespace schedd_test {

class AdminProgramTest : public DaemonTest {
 protected:
  void SetUp() override {
    VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
    DaemonTest::SetUp();
    chmod(dir_.c_str(), 0755);
    std::string path = programPath();
    mkdir(dirname(&path[0]), 0755);
    ProcessQueuedInterrupt::initStatics();
    saved_admin_ = SorvaneUidName;
    SorvaneUidName = vd_test::testUser(1).name.c_str();
  }
  void TearDown() override {
    SorvaneUidName = saved_admin_;
    DaemonTest::TearDown();
  }

  // Where the program is, in a folder of its own below dir_.
  virtual std::string programPath() = 0;
  // The program: a shell script that records its arguments ("<arg>" each)
  // in dir_/argv, which the administrative user may write, then runs
  // `body`.
  void writeProgram(const std::string& body, mode_t mode = 0755) {
    std::ofstream(programPath()) << "#!/bin/sh\nprintf '<%s>' \"$@\" > '" << dir_ << "/argv'\n" << body << "\n";
    chmod(programPath().c_str(), mode);
    std::ofstream(dir_ + "/argv", std::ios::trunc).close();
    chmod((dir_ + "/argv").c_str(), 0666);
  }
  // What the last run recorded.
  std::string argv() { return vd_test::TempDir::read(dir_ + "/argv"); }

  string saved_admin_;
  vd_test::ReaperThread reaper_;
};

}  // namespace schedd_test

#endif
