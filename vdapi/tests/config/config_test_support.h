// A private directory with a Vandl_config, an administration file and a
// hosts file, read as the process's configuration; everything is removed
// and the configuration cleared at the end of the test.
#ifndef VDAPI_TESTS_CONFIG_CONFIG_TEST_SUPPORT_H
#define VDAPI_TESTS_CONFIG_CONFIG_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vdapi/config/configuration.h"
#include "vdapi/net/resolver.h"

namespace vd_test {

// Two machines on one host, at their own loopback addresses.
inline const char kHosts[] =
    "# test machines\n"
    "127.0.0.11 node1 node1.test.example\n"
    "127.0.0.12 node2\n";

class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vdconfig.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    vd::clearConfig();
    delete vd::setHostsFile(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // Writes `text` to `name` in the directory; returns the path.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  // A Vandl_config for node1 with the hosts file and, when `admin` is not
  // empty, that administration file; `extra` lines go at its end.
  std::string configFor(const std::string& admin, const std::string& extra) {
    std::string text = "HOSTS_FILE = " + write("hosts", kHosts) + "\nHOSTNAME = node1\n";
    if (!admin.empty()) text += "ADMIN_FILE = " + write("Vandl_admin", admin) + "\n";
    return write("Vandl_config", text + extra);
  }

  std::string dir_;
};

}  // namespace vd_test

#endif
