// What the configuration reader writes to the log.
#include <gtest/gtest.h>

#include <string>

#include "vdapi/config/configuration.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/log/printer_obj.h"
#include "vdapi/tests/config/config_test_support.h"
#include "vdapi/tests/log/log_test_support.h"

namespace {

// Captures what the configuration reader logs and searches it. SetUp makes a printer that writes
// to a capture file the default one; the tests then call config and look through the captured
// text. TearDown takes the printer out of use before it gives up the test's reference.
class ConfigLogTest : public vd_test::ConfigDir {
 protected:
  void SetUp() override {
    ConfigDir::SetUp();
    printer_ = new Printer(new PrinterToFile(out_.fp(), "capture", 1), D_ALWAYS | D_FULLDEBUG);
    // The test's own reference, held until rel_ref in TearDown, so printer_ can still be used
    // after setDefPrinter(nullptr).
    printer_->get_ref();
    Printer::setDefPrinter(printer_);
  }
  void TearDown() override {
    Printer::setDefPrinter(nullptr);
    printer_->rel_ref();
    ConfigDir::TearDown();
  }
  vd_test::CaptureFile out_;
  Printer* printer_ = nullptr;
};

TEST_F(ConfigLogTest, UnknownKeysAreKeptAndLogged) {
  ASSERT_EQ(config(configFor("", "FROBNICATE = 3\nSCHEDD_DEBUG = D_ALWAYS\n").c_str(), 0), 0);
  std::string log = out_.text();
  EXPECT_NE(log.find("Vandl_config:3: unknown key FROBNICATE kept"), std::string::npos) << log;
  EXPECT_EQ(log.find("SCHEDD_DEBUG"), std::string::npos) << log;  // a known pattern
  EXPECT_STREQ(param("frobnicate").c_str(), "3");
}

TEST_F(ConfigLogTest, TheMastersTreeDumpFollowsItsKey) {
  const char kAdmin[] = "node1: type = machine\n  pool_list = 4\nshort: type = class\n";
  ASSERT_EQ(config(configFor(kAdmin, "").c_str(), 0), 0);
  VdConfig::print_MASTER_btree_info();
  EXPECT_EQ(out_.text().find("type = class"), std::string::npos);
  ASSERT_EQ(config(configFor(kAdmin, "print_btree_info_master = True\n").c_str(), 0), 0);
  VdConfig::print_MASTER_btree_info();
  std::string log = out_.text();
  EXPECT_NE(log.find("short: type = class"), std::string::npos) << log;
  EXPECT_NE(log.find("pool_list = 4"), std::string::npos) << log;
  // kAdmin has no stanza labelled 4: the pool stanza follows from the machine's pool_list.
  EXPECT_NE(log.find("4: type = pool"), std::string::npos) << log;
}

}  // namespace
