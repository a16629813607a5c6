/*
 * Compares the printed version line byte for byte with one assembled from the build values, for
 * three names, with the message catalogue loaded and without it. The date's layout is checked
 * apart.
 */
#include "vdapi/log/version_line.h"

#include <gtest/gtest.h>

#include <string>

#include "vdapi/log/dprintf.h"
#include "vdapi/tests/log/log_test_support.h"

namespace {

using vd_test::CaptureFile;

// The line as the configured build values make it, written out by hand.
std::string expected(const std::string& name) {
  // vdq gets 13 blanks to reach 16; the 21-character name gets none and is not cut. The test on
  // size keeps the unsigned subtraction from wrapping.
  std::string padded = name + std::string(name.size() < 16 ? 16 - name.size() : 0, ' ');
  return padded + " " + VD_EXPECT_RELEASE + "  " + VD_EXPECT_TAG + "  " + VD_EXPECT_DATE + "  " +
         VD_EXPECT_PLATFORM + "  121\n";
}

TEST(VersionLine, ByteExactWithAndWithoutTheCatalogue) {
  for (const char* name : {"vdq", "Vandl_master", "a_name_longer_than_16"}) {
    for (bool with_catalogue : {false, true}) {
      SCOPED_TRACE(std::string(name) + (with_catalogue ? " with" : " without"));
      CaptureFile out;
      Printer* p = new VdPrinter(new PrinterToFile(out.fp(), "stdout", 1), D_ALWAYS);
      if (with_catalogue) {
        ASSERT_EQ(p->catalog(VD_REAL_CATALOG, name, 0), 0);
      }
      vd::printVersionLine(name, p);
      EXPECT_EQ(Printer::defPrinter(), p);  // the standard-output printer is the default
      // The default must be cleared before p is deleted, or it would point at a freed printer.
      Printer::setDefPrinter(nullptr);
      delete p;
      EXPECT_EQ(out.text(), expected(name));
    }
  }
}

TEST(VersionLine, DateIsYearMonthDay) {
  std::string date = VD_EXPECT_DATE;
  ASSERT_EQ(date.size(), 10u);
  EXPECT_EQ(date[4], '/');
  EXPECT_EQ(date[7], '/');
}

}  // namespace
