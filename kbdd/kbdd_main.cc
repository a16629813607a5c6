// Vandl_kbdd: the keyboard idle daemon.
#include <unistd.h>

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
  if (!options.foreground) {
    pid_t pid = fork();
    if (pid < 0) {
      perror("fork");
      return 1;
    }
    if (pid > 0) return 0;
    setsid();
  }
  int rc;
  {
    Kbdd daemon(options);
    rc = daemon.main(argc, argv);
  }
  return rc;
}
