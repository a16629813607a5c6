// Vandl_kbdd: the keyboard idle daemon.
#include <cstdio>

#include "kbdd/command_line.h"
#include "kbdd/kbdd.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/dprintf.h"

int main(int argc, char** argv) {
  MyName = kbddName;
  kbdd::KbddOptions options;
  std::string bad = kbdd::parseCommandLine(argc, argv, options);
  if (!bad.empty()) {
    fprintf(stderr, "%s: %s\n%s\n", kbddName, bad.c_str(), kbdd::usageLine());
    return 1;
  }
  int detached = vd::detachUnlessForeground(options.foreground);
  // A nonzero result ends this process here, with 1 for a negative value and 0 for a positive one;
  // zero alone goes on to build and run the daemon.
  if (detached != 0) return detached < 0 ? 1 : 0;
  int rc;
  {
    Kbdd daemon(options);
    rc = daemon.main(argc, argv);
  }
  return rc;
}
