// Vandl_schedd whose receipt of a submitter's forwarded credentials always
// fails: the arrival tests start it in place of the real program to reach
// the paths of a failed credential (user hold, Not Run). Test-only; the
// command line is the daemon's (-f -c <COMM>).
#include <string.h>
#include <unistd.h>

#include "schedd/lm_daemon.h"

namespace {

class CredentialFailingDaemon : public LmDaemon {
 public:
  CredentialFailingDaemon() : LmDaemon(1) {}
  int receiveArrivalCredentials(Job*) override { return -1; }
};

}  // namespace

int main(int argc, char** argv) {
  CredentialFailingDaemon* daemon = new CredentialFailingDaemon();
  for (int i = 1; i + 1 < argc; i++) {
    if (strcmp(argv[i], "-c") == 0) daemon->setCommandLineComm(argv[i + 1]);
  }
  int rc = daemon->main(argc, argv);
  if (daemon->shuttingDown()) {
    for (;;) pause();
  }
  delete daemon;
  return rc;
}
