// A step's tracker program and the grid toolkit's job log line. The
// tracker runs as the job's owner on a thread of its own, so the step's
// thread never waits for it; a user's program that never ends is killed
// after a fixed bound from its start (output now and then does not extend
// it), so no tracker holds a pool thread and a step reference for ever.
// The log line is appended as the job's owner, never following a link: the
// path is the user's choice.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "schedd/lm_daemon.h"
#include "schedd/schedd_processes.h"
#include "schedd/schedd_step.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/proc/euid_switch.h"
#include "vdapi/queue/outbound_connection.h"
#include "vdapi/sync/blocking_region.h"
#include "vdapi/sync/clock.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/sync/thread.h"

namespace {

constexpr const char* kTrackerFn = "void LmDaemon::trackerProcess(ScheddStep*, Step::state_code)";

struct TrackerRecord {
  LmDaemon* daemon;
  ScheddStep* step;
  int state;
};

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Copies the tracker's standard error into the log in pieces of at most
// 132 bytes, until its end or the deadline.
void logTrackerOutput(FileDesc* err, long long deadline) {
  if (!err) return;
  bool first = true;
  char buf[133];
  for (;;) {
    long long left = deadline - nowMs();
    if (left <= 0) return;
    struct pollfd p = {err->fd(), POLLIN, 0};
    int rc;
    {
      vd::BlockingRegion region;
      rc = ::poll(&p, 1, static_cast<int>(left > 1000 ? 1000 : left));
    }
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return;
    if (rc == 0) continue;
    ssize_t n;
    {
      vd::BlockingRegion region;
      n = ::read(err->fd(), buf, 132);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buf[n] = '\0';
    if (first) dprintfx(D_ALWAYS, "Output from monitor program:\n");
    first = false;
    dprintfx(D_ALWAYS | D_NOHEADER, "\t%s", buf);
  }
}

}  // namespace

void LmDaemon::invokeTracker(ScheddStep* s, int state) {
  static const char* const kFn = "void LmDaemon::invokeTracker(ScheddStep*, Step::state_code)";
  TrackerRecord* r = new TrackerRecord{this, s, state};
  s->get_stepRef(kFn);
  int rc = Thread::start(Thread::default_attrs, trackerThread, r, 1, "LmDaemon::trackerThread");
  if (rc < 0 && rc != Thread::kQueued) {
    dprintfx(D_ALWAYS, "Cannot start new thread to run tracker for %s. rc = %d.\n", s->id().c_str(), rc);
    s->rel_stepRef(kFn);
    delete r;
  }
}

void LmDaemon::trackerThread(void* arg) {
  TrackerRecord* r = static_cast<TrackerRecord*>(arg);
  r->daemon->trackerProcess(r->step, r->state);
  r->step->rel_stepRef("static void LmDaemon::trackerThread(void*)");
  delete r;
}

TrackerProcess* LmDaemon::newTrackerProcess(const string& owner) { return new TrackerProcess(owner); }

int LmDaemon::trackerBoundMs() { return vd::scaleInterval(2 * vd::streamTimeout() * 1000); }

void LmDaemon::trackerProcess(ScheddStep* s, int state) {
  // What the child needs is copied under the step's lock: the step goes on
  // changing while the tracker runs.
  std::string program, id, argument, user, code;
  {
    vd::ValueLockGuard g(s->stepLock, vd::LockMode::kRead, kTrackerFn, "ScheddStep lock");
    Step* step = s->step();
    program = step->tracker().c_str();
    id = s->id().c_str();
    argument = step->trackerArgs().c_str();
    code = std::to_string(step->completionCode());
    Job* job = step->job();
    if (job && job->credential()) user = job->credential()->userName().c_str();
  }
  std::string stateName = Step::stateName(state);
  std::vector<char*> argv = {program.data(), id.data(), argument.data(), stateName.data(), code.data(), nullptr};
  long long deadline = nowMs() + trackerBoundMs();
  std::unique_ptr<TrackerProcess> owned(newTrackerProcess(string(user.c_str())));
  TrackerProcess& p = *owned;
  FileDesc* fds[3] = {nullptr, nullptr, nullptr};
  if (p.open(nullptr, fds, program.c_str(), argv.data()) != 0) {
    dprintfx(D_ALWAYS, "%s: Unable to spawn tracker process(%s).\n", kTrackerFn, program.c_str());
    return;
  }
  dprintfx(D_SCHEDD, "invokeTracker: invoked program %s for %s with state %s and completion code %s.\n",
           program.c_str(), id.c_str(), stateName.c_str(), code.c_str());
  delete fds[0];
  delete fds[1];
  fds[0] = fds[1] = nullptr;
  logTrackerOutput(fds[2], deadline);
  delete fds[2];
  long long left = deadline - nowMs();
  if (p.wait(static_cast<int>(left > 0 ? left : 0)) != 0) {
    p.kill(SIGKILL);
    // The end of a killed child is near; an object whose child is still
    // not reaped must not go, so it is left rather than deleted early.
    if (p.wait(10000) != 0) {
      dprintfx(D_ALWAYS, "%s: The tracker program %s of step %s did not end after SIGKILL.\n", kTrackerFn,
               program.c_str(), id.c_str());
      (void)owned.release();
      return;
    }
    dprintfx(D_ALWAYS, "%s: The tracker program %s of step %s ran longer than %d seconds and was killed.\n",
             kTrackerFn, program.c_str(), id.c_str(), trackerBoundMs() / 1000);
  }
}

int LmDaemon::globusState(int state) {
  switch (state) {
    case STATE_IDLE:
    case STATE_PENDING:
    case STATE_REJECT_PENDING:
    case STATE_VACATE_PENDING:
    case STATE_REJECTED:
    case STATE_VACATED:
    case STATE_HOLD:
    case STATE_DEFERRED:
    case STATE_NOT_QUEUED:
      return 1;
    case STATE_STARTING:
    case STATE_RUNNING:
    case STATE_COMPLETE_PENDING:
    case STATE_PREEMPT_PENDING:
      return 2;
    case STATE_COMPLETED:
      return 8;
    case STATE_PREEMPTED:
    case STATE_RESUME_PENDING:
      return 16;
    default:
      return 4;
  }
}

void LmDaemon::writeGlobusLogFile(const char* path, ScheddStep* s, int state) {
  Job* job = s->step()->job();
  uid_t owner = job && job->credential() ? job->credential()->uid() : 0;
  int fd = -1;
  {
    vd::EuidSwitch as(owner);
    if (as.ok()) fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  }
  if (fd < 0) {
    dprintfx(D_ALWAYS, "Cannot open globus Vandrel log file for %s.\n", s->id().c_str());
    return;
  }
  std::string line = "001;" + std::to_string(static_cast<long long>(time(nullptr))) + ";" + s->id().c_str() + ";" +
                     std::to_string(globusState(state)) + ";0\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}
