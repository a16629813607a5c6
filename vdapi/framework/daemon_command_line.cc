/*
 * Reads a daemon's arguments into a DaemonCommandLine and can then detach the process; the two
 * functions share nothing, so the caller passes the foreground flag on.
 */
#include "vdapi/framework/daemon_command_line.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace vd {

std::string parseDaemonCommandLine(int argc, char** argv, const char* switches, DaemonCommandLine& out) {
  out = DaemonCommandLine();
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "-f") == 0) {
      out.foreground = true;
    } else if (strcmp(a, "-C") == 0 || strcmp(a, "-c") == 0) {
      // The next argument is taken as it stands: `-C -f` stores "-f" as the core directory.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return std::string(a) + " needs a directory";
      (a[1] == 'C' ? out.coreDir : out.comm) = argv[++i];
    } else if (a[0] == '-' && a[1] != '\0' && a[2] == '\0' && switches && strchr(switches, a[1])) {
      out.switches += a[1];
    } else {
      return std::string("unknown option \"") + a + "\"";
    }
  }
  return "";
}

int detachUnlessForeground(bool foreground) {
  if (foreground) return 0;
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return -1;
  }
  if (pid > 0) return 1;
  // The forked child leads no process group, which setsid requires.
  setsid();
  return 0;
}

}  // namespace vd
