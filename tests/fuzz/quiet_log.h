// The fuzz targets' log goes nowhere: a line per refused input would slow
// each run and bury the fuzzer's own report.
#ifndef TESTS_FUZZ_QUIET_LOG_H
#define TESTS_FUZZ_QUIET_LOG_H

#include "vdapi/log/printer.h"
#include "vdapi/log/printer_obj.h"

namespace vd_fuzz {

inline void quietLog() {
  Printer* quiet = new Printer(vd::makeDevNullPrinter(), 0);
  quiet->get_ref();
  Printer::setDefPrinter(quiet);
}

}  // namespace vd_fuzz

// libFuzzer calls it once, before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vd_fuzz::quietLog();
  return 0;
}

#endif
