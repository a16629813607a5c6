// The process object: the central manager it finds, its readiness check
// and its configuration errors.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "vdapi/client/api_process.h"
#include "vdapi/config/cm_record.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/printer.h"
#include "vdapi/tests/client/client_test_support.h"
#include "vdapi/tests/log/log_test_support.h"

namespace vd_test {
namespace {

class ClientApiProcessTest : public ClientTest {};

TEST_F(ClientApiProcessTest, TheActiveRecordNamesTheCentralManagerInUse) {
  std::string log = dir_ + "/log";
  ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
  setenv("VANDL_CONFIG",
         configFor(admin(), "CENTRAL_MANAGER_LIST = node2 node1\nLOG = " + log + "\n").c_str(), 1);
  ApiProcess* p = ApiProcess::create(1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ApiProcess::create(1), p);  // one process object
  EXPECT_STREQ(p->hostName().c_str(), "node1");
  EXPECT_STREQ(p->centralManager().c_str(), "node2");
  ASSERT_EQ(write_cm_rec(log.c_str(), "node1"), 0);
  EXPECT_STREQ(p->centralManager().c_str(), "node1");
  EXPECT_STREQ(get_userid(), "root");
}

TEST_F(ClientApiProcessTest, AMalformedConfigurationThrows) {
  setenv("VANDL_CONFIG", write("Vandl_config", "this line is no key\n").c_str(), 1);
  VdError* thrown = nullptr;
  try {
    ApiProcess::create(1);
  } catch (VdError* e) {
    thrown = e;
  }
  ASSERT_NE(thrown, nullptr);
  delete thrown;
  EXPECT_EQ(ApiProcess::theApiProcess, nullptr);
}

TEST_F(ClientApiProcessTest, ReadinessFailsWithOneLineWhenMungeIsUnreachable) {
  startClient();
  ASSERT_NE(ApiProcess::theApiProcess->readiness(), nullptr);
  EXPECT_EQ(ApiProcess::theApiProcess->readiness()->check(), 0);

  CaptureFile out;
  Printer* printer = new Printer(new PrinterToFile(out.fp(), "capture", 1), D_ALWAYS);
  printer->get_ref();
  Printer::setDefPrinter(printer);
  std::string saved = getenv("MUNGE_SOCKET") ? getenv("MUNGE_SOCKET") : "";
  setenv("MUNGE_SOCKET", (dir_ + "/no-such-socket").c_str(), 1);
  int rc = ApiProcess::theApiProcess->readiness()->check();
  setenv("MUNGE_SOCKET", saved.c_str(), 1);
  Printer::setDefPrinter(nullptr);
  printer->rel_ref();
  EXPECT_EQ(rc, -1);
  std::string text = out.text();
  EXPECT_NE(text.find("munge"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// A command on a host whose own name has no address is refused by the
// start-up check in one line naming the name and where it was looked for.
TEST_F(ClientApiProcessTest, ReadinessFailsWithOneLineWhenThisHostHasNoAddress) {
  std::string hosts = write("hosts", kHosts);
  setenv("VANDL_CONFIG", write("Vandl_config", "HOSTS_FILE = " + hosts + "\nHOSTNAME = nameless.invalid\n").c_str(), 1);
  ASSERT_NE(ApiProcess::create(1), nullptr);
  EXPECT_STREQ(ApiProcess::theApiProcess->hostName().c_str(), "nameless.invalid");

  CaptureFile out;
  Printer* printer = new Printer(new PrinterToFile(out.fp(), "capture", 1), D_ALWAYS);
  printer->get_ref();
  Printer::setDefPrinter(printer);
  int rc = ApiProcess::theApiProcess->readiness()->check();
  Printer::setDefPrinter(nullptr);
  printer->rel_ref();
  EXPECT_EQ(rc, -1);
  std::string text = out.text();
  EXPECT_NE(text.find("This host's name \"nameless.invalid\" resolves to no address"), std::string::npos) << text;
  EXPECT_NE(text.find("HOSTS_FILE " + hosts), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// Without a configuration the process names its host by VANDL_HOSTNAME,
// and the start-up check leaves the name alone: there is no hosts file to
// look in and no cluster to reach, and the command's request fails with
// its own message.
TEST_F(ClientApiProcessTest, WithoutAConfigurationTheEnvironmentNamesTheHostAndTheCheckLeavesIt) {
  vd::clearConfig();  // the fixture's first reading
  setenv("VANDL_CONFIG", (dir_ + "/missing_config").c_str(), 1);
  setenv("VANDL_HOSTNAME", "nameless.invalid", 1);
  ApiProcess* p = ApiProcess::create(1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(vd::currentConfig(), nullptr);
  EXPECT_STREQ(p->hostName().c_str(), "nameless.invalid");

  CaptureFile out;
  Printer* printer = new Printer(new PrinterToFile(out.fp(), "capture", 1), D_ALWAYS);
  printer->get_ref();
  Printer::setDefPrinter(printer);
  int rc = p->readiness()->check();
  Printer::setDefPrinter(nullptr);
  printer->rel_ref();
  unsetenv("VANDL_HOSTNAME");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace vd_test
