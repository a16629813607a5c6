// Test helpers for the printers: a temporary file to print into and read
// back, and a fixture that installs a default printer on it.
#ifndef VDAPI_TESTS_LOG_LOG_TEST_SUPPORT_H
#define VDAPI_TESTS_LOG_LOG_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "vdapi/log/dprintf.h"

namespace vd_test {

// A temporary file (removed when closed) and its whole content.
class CaptureFile {
 public:
  CaptureFile() : fp_(tmpfile()) {}
  ~CaptureFile() { fclose(fp_); }
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  FILE* fp() const { return fp_; }
  std::string text() const {
    fflush(fp_);
    long end = ftell(fp_);
    std::string out(static_cast<size_t>(end), '\0');
    rewind(fp_);
    size_t got = fread(out.data(), 1, out.size(), fp_);
    out.resize(got);
    fseek(fp_, 0, SEEK_END);
    return out;
  }

 private:
  FILE* fp_;
};

// A default Printer with `mask` writing into a CaptureFile; the default is
// cleared again at the end of the test.
class PrinterTest : public ::testing::Test {
 protected:
  void install(unsigned long long mask) {
    printer_ = new Printer(new PrinterToFile(out_.fp(), "capture", 1), mask);
    printer_->get_ref();
    Printer::setDefPrinter(printer_);
  }
  void TearDown() override {
    Printer::setDefPrinter(nullptr);
    if (printer_) printer_->rel_ref();
  }
  std::string printed() const { return out_.text(); }

  CaptureFile out_;
  Printer* printer_ = nullptr;
};

// Makes a Printer with `mask` writing into a CaptureFile the default for
// its life, and puts the one it found back at its end.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(unsigned long long mask) : saved_(Printer::defPrinter()) {
    if (saved_) saved_->get_ref();
    mine_ = new Printer(new PrinterToFile(out_.fp(), "capture", 1), mask);
    mine_->get_ref();
    Printer::setDefPrinter(mine_);
  }
  ~ScopedLogCapture() {
    Printer::setDefPrinter(saved_);
    if (saved_) saved_->rel_ref();
    mine_->rel_ref();
  }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::string text() const { return out_.text(); }
  // How often `line` was printed.
  size_t count(const std::string& line) const {
    const std::string all = text();
    size_t n = 0;
    for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) n++;
    return n;
  }

 private:
  CaptureFile out_;
  Printer* saved_;
  Printer* mine_ = nullptr;
};

}  // namespace vd_test

#endif
