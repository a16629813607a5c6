// Vandl_negotiator: the central manager. The command line is the master's:
//   -f        stay in the foreground (else fork once and start a session)
//   -c <dir>  the communication directory, which must be COMM's
//   -C <dir>  where core files go
//   -v        print the version line and exit
#include <unistd.h>

#include <cstdio>

#include "negotiator/negotiator.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/dprintf.h"

int main(int argc, char** argv) {
  MyName = cmName;
  auto* cm = new Negotiator();
  int rc = cm->parseCommandLine(argc, argv);
  if (rc != 0) {
    delete cm;
    return rc < 0 ? 0 : rc;
  }
  if (!cm->foreground()) {
    pid_t pid = fork();
    if (pid < 0) {
      perror("fork");
      return 1;
    }
    if (pid > 0) _exit(0);
    setsid();
  }
  rc = cm->main(argc, argv);
  // The machine queues' threads may still run: end without the static
  // destructors, which would free the configuration under them.
  fflush(nullptr);
  _exit(rc);
}
