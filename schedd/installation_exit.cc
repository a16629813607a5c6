/*
 * Runs an external program as a child process under a time limit and turns its output and wait
 * status into a result. One deadline, fixed before the start, covers both reading the pipes and
 * waiting for the exit. Output passes through callbacks while the child runs: the answer is
 * gathered from standard output, and standard error goes to the log. The wait status is read only
 * after the child's end has been awaited, and is then split into signal, core bit and exit code.
 */
#include "schedd/installation_exit.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "schedd/schedd_processes.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/proc/access_check.h"
#include "vdapi/sync/blocking_region.h"
#include "vdapi/sync/event.h"

namespace vd_schedd {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as waiting without limit.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Logs the complete lines of `text` under `label` and keeps the rest.
void logLines(std::string& text, const char* label, bool all) {
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    dprintfx(D_ALWAYS, "%s: %s\n", label, text.substr(start, nl - start).c_str());
  }
  // With "a\nb\nc", a and b are logged and "c" stays for the next piece, unless `all` flushes it.
  text.erase(0, start);
  if (all && !text.empty()) {
    dprintfx(D_ALWAYS, "%s: %s\n", label, text.c_str());
    text.clear();
  }
}

// Reads both pipes until both end or the deadline passes, handing each
// piece to its sink. False when the deadline passed first.
bool drain(FileDesc* out, FileDesc* err, Clock::time_point deadline, const PipeSink& onOut, const PipeSink& onErr) {
  bool out_open = out != nullptr, err_open = err != nullptr;
  char buf[8192];
  while (out_open || err_open) {
    pollfd p[2];
    int n = 0;
    if (out_open) p[n++] = {out->fd(), POLLIN, 0};
    if (err_open) p[n++] = {err->fd(), POLLIN, 0};
    int ready;
    {
      vd::BlockingRegion region;
      ready = ::poll(p, static_cast<nfds_t>(n), msLeft(deadline));
    }
    // The next round recomputes the time left, so signals can't stretch the deadline.
    if (ready < 0 && errno == EINTR) continue;
    // A poll error other than EINTR also counts as out of time, so the caller kills the child.
    if (ready <= 0) return false;
    for (int i = 0; i < n; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      // Matched by descriptor, not index: once standard output has ended, standard error moves to
      // slot 0.
      bool is_out = out_open && p[i].fd == out->fd();
      ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        (is_out ? out_open : err_open) = false;
        continue;
      }
      (is_out ? onOut : onErr)(buf, static_cast<size_t>(got));
    }
  }
  return true;
}

}  // namespace

void splitWaitStatus(int status, int* termsig, int* coredump, int* retcode) {
  *termsig = status & 0x7f;
  *coredump = (status & 0x80) ? 1 : 0;
  // Status 0xff00 gives byte 255 and so retcode -1; 0x8b gives signal 11, core bit 1 and retcode
  // 0.
  int byte = (status >> 8) & 0xff;
  *retcode = byte > 128 ? byte - 256 : byte;
}

ChildEnd runBoundedChild(Process& process, const char* path, char* const* argv, int timeoutSeconds,
                         const PipeSink& out, const PipeSink& err) {
  ChildEnd end;
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds > 0 ? timeoutSeconds : 1);
  Event ended;
  FileDesc* fds[3] = {nullptr, nullptr, nullptr};
  if (process.open(&ended, fds, path, argv) != 0) {
    // Zero means the child ran, so a failed start with no errno still needs a nonzero value.
    end.start_error = errno ? errno : EINVAL;
    return end;
  }
  delete fds[0];  // the child reads nothing
  fds[0] = nullptr;
  bool in_time = drain(fds[1], fds[2], deadline, out, err);
  // Closed pipes don't prove an exit: a child can close its outputs and run on, so it gets only
  // the time left.
  if (in_time) in_time = ended.waitFor(msLeft(deadline)) != 0;
  if (!in_time) {
    end.timed_out = true;
    pid_t pid = process.pid();
    // With a pid of 0, kill would signal the daemon's own group.
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      process.kill(SIGKILL);
    }
    // The kill ends it at once; the end is awaited so the object outlives
    // its child's delivery.
    ended.wait();
  }
  for (FileDesc*& f : fds) {
    delete f;
    f = nullptr;
  }
  end.status = process.waitStatus();
  return end;
}

int exitFailureCode(const ExitRun& run) {
  if (run.termsig != 0) return -run.termsig;
  // Reached when the child exited by itself just after the deadline: even with exit code 0 the
  // result is -9.
  if (run.timed_out) return -SIGKILL;
  return run.retcode;
}

int exitAccessible(const string& path) {
  // Existence, then read, then execute, for every user.
  int rc = vd_accessx(path.c_str(), 0, vd::kAccessAll);
  if (rc == 0) rc = vd_accessx(path.c_str(), 4, vd::kAccessAll);
  if (rc == 0) rc = vd_accessx(path.c_str(), 1, vd::kAccessAll);
  return rc == -1 ? -1 : 0;
}

ExitRun runInstallationExit(const string& path, const std::vector<std::string>& args, const char* label,
                            int timeoutSeconds) {
  ExitRun run;
  std::vector<std::string> words = {path.c_str()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers go into the strings of `words`, which must stay unchanged until the run ends.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  std::string first, errors;
  bool line_done = false;
  auto onOut = [&](const char* bytes, size_t n) {
    run.answered = true;
    // Security: the answer is one line of bounded length, whatever the
    // exit writes; a name written in pieces is still read whole.
    for (size_t k = 0; k < n && !line_done; ++k) {
      // Pieces "ab" and "c\nd" give "abc"; later bytes are dropped but still read, so the pipe
      // keeps draining.
      if (bytes[k] == '\n' || first.size() >= static_cast<size_t>(kExitAnswerLimit)) {
        line_done = true;
      } else {
        first.push_back(bytes[k]);
      }
    }
  };
  auto onErr = [&](const char* bytes, size_t n) {
    errors.append(bytes, n);
    logLines(errors, label, false);
  };
  OwnGroupProcess<MusterVandlProcess> process;
  ChildEnd end = runBoundedChild(process, path.c_str(), argv.data(), timeoutSeconds, onOut, onErr);
  // Logs a last line that came without a newline.
  logLines(errors, label, true);
  run.start_error = end.start_error;
  if (end.start_error != 0) return run;
  run.answer = first.c_str();
  run.timed_out = end.timed_out;
  splitWaitStatus(end.status, &run.termsig, &run.coredump, &run.retcode);
  return run;
}

}  // namespace vd_schedd
