// The command line the master gives a daemon of a machine: -f (stay in the
// foreground), -C <core dir>, -c <COMM>, and the daemon's own one-letter
// switches. The machine daemon and the keyboard daemon read theirs here.
#ifndef VDAPI_FRAMEWORK_DAEMON_COMMAND_LINE_H
#define VDAPI_FRAMEWORK_DAEMON_COMMAND_LINE_H

#include <string>

namespace vd {

struct DaemonCommandLine {
  bool foreground = false;  // -f; without it: detachUnlessForeground forks
  std::string coreDir;      // -C
  std::string comm;         // -c; must equal COMM (the daemon checks it once read)
  std::string switches;     // the daemon's own switches given, in order ("dv")
};

// Reads `argv` into `out` (reset first). `switches` lists the daemon's own
// one-letter switches ("dv": -d and -v; "" for none). "" when well formed,
// else the reason (the caller prints its usage line and exits 1): an
// unknown option, or -C or -c without a directory.
std::string parseDaemonCommandLine(int argc, char** argv, const char* switches, DaemonCommandLine& out);

// Without -f the daemon leaves its starter: fork, the parent's answer is 1
// (it returns 0 from main), the child's 0 in a session of its own. With -f
// 0 at once. -1 when fork fails (perror has said why). Before any thread.
int detachUnlessForeground(bool foreground);

}  // namespace vd

#endif
