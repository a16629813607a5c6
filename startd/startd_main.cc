// Vandl_startd: the machine daemon.
#include <unistd.h>

#include <cstdio>

#include "startd/command_line.h"
#include "startd/startd.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/version_line.h"

int main(int argc, char** argv) {
  MyName = startdName;
  startd::StartdOptions options;
  std::string bad = startd::parseCommandLine(argc, argv, options);
  if (!bad.empty()) {
    fprintf(stderr, "%s: %s\n%s\n", startdName, bad.c_str(), startd::usageLine());
    return 1;
  }
  if (options.version) {
    vd::printVersionLine(startdName, nullptr);
    return 0;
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
  startd::Startd daemon(options);
  return daemon.main(argc, argv);
}
