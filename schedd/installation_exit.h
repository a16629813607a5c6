// One run of an installation exit of the queue daemon (the user mapper;
// the cluster-metric exit runs the same way): a MusterVandlProcess, that
// is the administrative user's identity and "/bin/sh -c" with every word
// quoted, standard input closed at once, the first line of standard output
// as its answer, standard error copied into the log under a label, and
// its wait status split into signal, core bit and exit code.
//
// The run is bounded: both pipes are drained at once (so an exit that
// fills one never stalls), and an exit still running after the time bound
// is killed with its process group. Runs on the calling thread (a
// transaction's), which waits for it with the thread control given up.
#ifndef SCHEDD_INSTALLATION_EXIT_H
#define SCHEDD_INSTALLATION_EXIT_H

#include <string>
#include <vector>

#include "vdapi/base/vd_string.h"

namespace vd_schedd {

// The most of the answer that is read: the first line of at most this
// many bytes.
constexpr int kExitAnswerLimit = 8192;

struct ExitRun {
  // The child could not be started: the errno of the start; 0 when it ran.
  int start_error = 0;
  // Some bytes came on standard output; `answer` is the text before the
  // first newline (all of it without one), at most kExitAnswerLimit bytes.
  bool answered = false;
  string answer;
  // From the wait status: the terminating signal (0 when it exited), the
  // core-dump bit, and the exit-status byte, a byte above 128 taken as the
  // byte minus 256.
  int termsig = 0;
  int coredump = 0;
  int retcode = 0;
  // Killed after the time bound.
  bool timed_out = false;
};

// Runs `path` with `args` (argument 1 onwards) as the exit; its standard
// error is logged line by line as "<label>: <line>" at D_ALWAYS. The run
// lasts at most `timeoutSeconds`. REQUIRES: the process manager exists.
ExitRun runInstallationExit(const string& path, const std::vector<std::string>& args, const char* label,
                            int timeoutSeconds);

}  // namespace vd_schedd

#endif
