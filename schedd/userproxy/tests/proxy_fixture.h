// The real vduserproxy against the scripted daemon side, as root with the
// test users: a folder of its own with a copy of the program the test
// users can run (BIN), a configuration they can read (VANDL_CONFIG), and a
// work folder owned by vdtest1.
#ifndef SCHEDD_USERPROXY_TESTS_PROXY_FIXTURE_H
#define SCHEDD_USERPROXY_TESTS_PROXY_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/proxy_driver.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"
#include "vdapi/proc/process_manager.h"

namespace proxy_test {

using vd_test::wireBody;
using vd_test::wireInt;
using vd_test::wireRecord;
using vd_test::wireString;

// A record of one int, and of an int and a string.
inline std::string flagRecord(int value) { return wireRecord(wireInt(value)); }
inline std::string textRecord(int value, const std::string& text) {
  return wireRecord(wireInt(value) + wireString(text));
}

class ProxyTest : public vd_test::TestUsersTest {
 protected:
  void SetUp() override {
    vd_test::TestUsersTest::SetUp();
    if (IsSkipped()) return;
    ProcessQueuedInterrupt::initStatics();
    program_ = vd_test::copyForAnyUser(VD_TEST_BIN_DIR "/vduserproxy", dir_.file("bin"));
    dir_.write("hosts", "127.0.0.11 node1\n", 0644);
    writeConfig("");
    setenv("VANDL_CONFIG", config_.c_str(), 1);
    work_ = dir_.file("work");
    ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
    ASSERT_EQ(chown(work_.c_str(), user().uid, user().gid), 0);
  }
  void TearDown() override { unsetenv("VANDL_CONFIG"); }
  virtual std::string extraConfig() { return ""; }
  // The proxy's configuration, with `more` lines (USERPROXY_DEBUG) added.
  void writeConfig(const std::string& more) {
    config_ = dir_.write("Vandl_config",
                         "HOSTS_FILE = " + dir_.file("hosts") + "\nHOSTNAME = node1\nBIN = " + dir_.file("bin") +
                             "\nSTREAM_TIMEOUT = 120\n" + extraConfig() + more,
                         0644);
  }

  const vd_test::TestUser& user(int i = 0) { return vd_test::testUser(i); }

  // A file in the work folder (or at the absolute `name`), test user
  // `owner`'s (-1: root's).
  std::string own(const std::string& name, const std::string& text, int mode = 0644, int owner = 0) {
    std::string path = name[0] == '/' ? name : work_ + "/" + name;
    {
      std::ofstream f(path, std::ios::trunc);
      f << text;
    }
    // chown clears set-id bits: the mode comes last.
    if (owner >= 0 && chown(path.c_str(), user(owner).uid, user(owner).gid) != 0) ADD_FAILURE() << path;
    chmod(path.c_str(), static_cast<mode_t>(mode));
    return path;
  }

  // Starts the proxy as the daemon does ("-i" and the mode text) and
  // hands it vdtest1's credential; "" or why not. The start flag is the
  // caller's to read.
  std::string begin(vd_test::ProxyDriver& d, const std::string& mode) {
    std::vector<std::string> args = {"-i"};
    if (!mode.empty()) args.push_back(mode);
    std::string why = d.start(program_, args);
    if (!why.empty()) return why;
    if (!d.sendCredential(user().name, user().uid, user().name, user().gid)) return "the credential was not sent";
    return "";
  }
  // begin, and the start flag 1.
  std::string ready(vd_test::ProxyDriver& d, const std::string& mode) {
    std::string why = begin(d, mode);
    if (!why.empty()) return why;
    int flag = -1;
    if (!d.readInt(&flag) || flag != 1) return "no start flag 1 (" + std::to_string(flag) + "): " + d.errText();
    return "";
  }

  vd_test::TempDir dir_;
  std::string program_;
  std::string config_;
  std::string work_;
};

}  // namespace proxy_test

#endif
