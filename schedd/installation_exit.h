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

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "vdapi/base/vd_string.h"

class Process;

namespace vd_schedd {

// A child in a process group of its own, so that a time bound ends
// whatever it started (a shell script's children hold its pipes too).
template <class Base>
class OwnGroupProcess : public Base {
 public:
  int initialize() override {
    setpgid(0, 0);
    return Base::initialize();
  }
};

// What a bounded child wrote on one of its pipes, as it came.
using PipeSink = std::function<void(const char* bytes, size_t length)>;

struct ChildEnd {
  // The child could not be started: the errno of the start; 0 when it ran.
  int start_error = 0;
  // Its wait status (waitpid form).
  int status = 0;
  // Killed, with its group, after the time bound.
  bool timed_out = false;
};

// Starts `process` (an OwnGroupProcess) on `path` with `argv`, closes its
// standard input at once and hands what it writes on standard output and
// standard error to `out` and `err` as it comes: both pipes are read at
// once, so a child that fills either never stalls. After `timeoutSeconds`
// the child and its group are killed; its end is always awaited. Runs on
// the calling thread with the thread control given up while it waits.
// REQUIRES: the process manager exists.
ChildEnd runBoundedChild(Process& process, const char* path, char* const* argv, int timeoutSeconds,
                         const PipeSink& out, const PipeSink& err);

// A wait status's terminating signal (0 when the child exited), core bit
// and exit-status byte, a byte above 128 taken as the byte minus 256.
void splitWaitStatus(int status, int* termsig, int* coredump, int* retcode);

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

// The run's failure code: the exit code, or minus the signal that ended
// it (SIGKILL after the time bound). A killed exit's partial answer is
// never used: 0 only for an exit that ended by itself with 0.
int exitFailureCode(const ExitRun& run);

// The exit at `path` exists and every user may read and execute it (it
// runs as the administrative user): 0, else -1 with errno of the test that
// failed.
int exitAccessible(const string& path);

// Runs `path` with `args` (argument 1 onwards) as the exit; its standard
// error is logged line by line as "<label>: <line>" at D_ALWAYS. The run
// lasts at most `timeoutSeconds`. REQUIRES: the process manager exists.
ExitRun runInstallationExit(const string& path, const std::vector<std::string>& args, const char* label,
                            int timeoutSeconds);

}  // namespace vd_schedd

#endif
