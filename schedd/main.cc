// Vandl_schedd: the queue daemon. The command line is the master's:
//   -f        stay in the foreground (else fork once and start a session)
//   -c <dir>  the communication directory, which must be COMM's
//   -C <dir>  where core files go
//   -v        print the version line and exit
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "schedd/lm_daemon.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/version_line.h"

namespace {

void usage(const char* prog) {
  fprintf(stderr, "Usage: %s [-f] [-c <comm directory>] [-C <core directory>] | -v\n", prog);
}

}  // namespace

int main(int argc, char** argv) {
  MyName = scheddName;
  bool foreground = false;
  const char* comm = nullptr;
  const char* core = nullptr;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-f") == 0) {
      foreground = true;
    } else if (strcmp(argv[i], "-v") == 0) {
      vd::printVersionLine(scheddName, nullptr);
      return 0;
    } else if ((strcmp(argv[i], "-c") == 0 || strcmp(argv[i], "-C") == 0) && i + 1 < argc) {
      (argv[i][1] == 'c' ? comm : core) = argv[i + 1];
      i++;
    } else {
      usage(argv[0]);
      return 1;
    }
  }
  if (!foreground) {
    pid_t pid = fork();
    if (pid < 0) {
      perror("fork");
      return 1;
    }
    if (pid > 0) _exit(0);
    setsid();
  }
  LmDaemon* daemon = new LmDaemon(1);
  if (comm) daemon->setCommandLineComm(comm);
  if (core && daemon->setCoreDir(core) != 0) {
    fprintf(stderr, "%s: cannot use %s for core files: %s\n", argv[0], core, strerror(errno));
  }
  int rc = daemon->main(argc, argv);
  // The framework's threads may end while the shutdown still runs on its
  // own thread; it ends the process with the stored code.
  if (daemon->shuttingDown()) {
    for (;;) pause();
  }
  delete daemon;
  return rc;
}
