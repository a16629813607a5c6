/*
 * Does the queue daemon's periodic work: reporting to the central manager, compressing the job
 * queue, running the checkpoint clean-up program and checking that an interactive job's API
 * process still answers. Each timer does its work in IntervalAction, and the first three do
 * nothing without a daemon or during its shutdown. The job queue is reached only through the
 * daemon's queue door, and the checkpoint list is moved and refilled under ckpt_cleanup_lock. A
 * heartbeat that fails three times hands the job to a separate thread for forced completion.
 */
#include "schedd/schedd_timers.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "schedd/lm_daemon.h"
#include "schedd/schedd_processes.h"
#include "schedd/spool_names.h"
#include "vdapi/base/times.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/framework/vd_net_process.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/socket_type.h"
#include "vdapi/store/job_queue.h"
#include "vdapi/sync/event.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/sync/thread.h"
#include "vdapi/sync/timer.h"

// Each subclass stops its timer and waits for a running action in its own
// destructor: the base's destructor runs after this part is gone.

ContextTimer::~ContextTimer() {
  // Stopped first, then waited for: the other order would let a new action begin after the wait.
  update_interval(0);
  wait_till_inactive();
}

void ContextTimer::IntervalAction() {
  actions.fetch_add(1);
  LmDaemon* d = LmDaemon::theLmDaemon;
  if (!d || d->shuttingDown()) return;
  d->check_orphan();
  d->updateCentralManager();
}

// ---- the job queue's compression ----

JobQueueTimer::~JobQueueTimer() {
  update_interval(0);
  wait_till_inactive();
}

// Decides from the numbers alone. With threshold 50 and a file over 20000 bytes, efficiency 30
// wastes 70 and compresses at the same interval; efficiency 20 is under (100 - 50) / 2 = 25, so
// the interval also shrinks by a third, 7200000 ms to 4800000. A smaller file is not compressed,
// whatever it wastes.
JobQueueTimer::Plan JobQueueTimer::plan(int interval, int threshold, int efficiency, int size) {
  int wasted = 100 - efficiency;
  if (wasted > threshold && size > 20000) {
    // Much waste left even so: compress more often, never more than hourly.
    if (efficiency >= (100 - threshold) / 2) return {true, interval};
    int next = static_cast<int>(2 * (interval / 3.0));
    if (next < 3600000) next = 3600000;
    return {true, next};
  }
  // Moderate waste keeps the pace. With threshold 50, waste of 25 or more stops here, while waste
  // of 20 lets the interval grow.
  if (wasted >= threshold / 2) return {false, interval};
  // Grows by half, 3600000 to 5400000. The bound keeps the product within an int: 1431655763 gives
  // 2147483644, and anything larger is set to the int maximum.
  int next = interval <= 1431655763 ? static_cast<int>(0.5 * interval * 3.0) : 2147483647;
  return {false, next};
}

void JobQueueTimer::IntervalAction() {
  static const char* const kFn = "virtual void JobQueueTimer::IntervalAction()";
  LmDaemon* d = LmDaemon::theLmDaemon;
  if (!d || d->shuttingDown()) return;
  // The transfer receipts are swept once a day, on the queue's own timer.
  time_t now = time(nullptr);
  if (static_cast<long long>(now) - d->lastReceiptSweep() >= 86400) d->sweepReceipts(now);
  int efficiency = 0, size = 0;
  // Every call goes through the door, held for that call alone.
  if (d->queueDoor().withJobQueue(kFn, [&](JobQueue& q) {
        efficiency = q.efficiency();
        size = q.fileSize();
        return 0;
      }) != 0) {
    return;
  }
  int threshold = threshold_.load();
  int before = interval();
  Plan p = plan(before, threshold, efficiency, size);
  if (p.compress) {
    dprintfx(D_FULLDEBUG, "%s: JobQueue efficiency, %d, is less than %d -- compression being performed\n", kFn,
             efficiency, 100 - threshold);
    // Preset, so the trace below still has a size if the door does not run the call.
    int after = size;
    d->queueDoor().withJobQueue(kFn, [&](JobQueue& q) {
      int rc = q.compress();
      after = q.fileSize();
      return rc;
    });
    dprintfx(D_FULLDEBUG, "%s: JobQueue reduced from %d bytes to %d\n", kFn, size, after);
  }
  if (p.interval != before) {
    dprintfx(D_FULLDEBUG, "%s: JobQueue compression interval being %s from %d to %d\n", kFn,
             p.interval < before ? "reduced" : "increased", before, p.interval);
    update_interval(p.interval);
  }
}

// ---- the checkpoint clean-up ----

CkptCleanupTimer::~CkptCleanupTimer() {
  update_interval(0);
  wait_till_inactive();
}

namespace {

constexpr const char* kCleanupFn = "CkptCleanupTimer::IntervalAction";

// Returns a copy, since a later strerror call may overwrite the text it points to.
std::string errText(int e) { return strerror(e); }

}  // namespace

// Appends `temp` to `list` rather than renaming it back, so entries written to the list since it
// was moved away are kept. It takes ckpt_cleanup_lock itself, so the caller must have let go of
// it.
void CkptCleanupTimer::copyList(const string& list, const string& temp) {
  LmDaemon* d = LmDaemon::theLmDaemon;
  vd::ValueLockGuard g(d->ckpt_cleanup_lock, vd::LockMode::kWrite, kCleanupFn, "ckpt_cleanup_lock");
  int in = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) {
    int e = errno;
    dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n", temp.c_str(), 0, e,
             errText(e).c_str());
    return;
  }
  int out = ::open(list.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) {
    int e = errno;
    dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n", list.c_str(),
             O_WRONLY | O_CREAT | O_APPEND, e, errText(e).c_str());
    ::close(in);
    return;
  }
  char buf[256];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      dprintfx(D_ALWAYS, "Error reading data from file %s. errno=%d [%s]\n", temp.c_str(), e, errText(e).c_str());
      break;
    }
    if (n == 0) break;
    ssize_t w = ::write(out, buf, static_cast<size_t>(n));
    if (w < n) {
      int e = errno;
      dprintfx(D_ALWAYS, "Error writing data to file %s. errno=%d [%s]\n", list.c_str(), e, errText(e).c_str());
      break;
    }
  }
  ::close(in);
  ::close(out);
}

// Moves the list to a temporary name, lets the program work on that file, then appends what
// remains to the list. The lock is held for the move and for the copy, but not while the program
// runs.
void CkptCleanupTimer::IntervalAction() {
  LmDaemon* d = LmDaemon::theLmDaemon;
  if (!d || d->shuttingDown()) return;
  std::string program = param("CKPT_CLEANUP_PROGRAM").c_str();
  if (program.empty()) return;
  string list = spool::ckptFileList(d->spoolDir());
  // Beside the list, so the rename stays within one file system. mkstemp replaces the six X's in
  // place and therefore needs the writable buffer below.
  std::string tempText = std::string(list.c_str()) + "_XXXXXX";
  std::vector<char> tempName(tempText.begin(), tempText.end());
  tempName.push_back('\0');
  // Each way out from here on must call unsetEuid.
  VdNetProcess::setEuid(SorvaneUid);
  int fd = mkstemp(tempName.data());
  if (fd < 0) {
    int e = errno;
    dprintfx(D_ALWAYS, "CkptFileCleanup: cannot make a temporary file beside %s, errno = %d [%s].\n", list.c_str(), e,
             errText(e).c_str());
    VdNetProcess::unsetEuid();
    return;
  }
  ::close(fd);
  string temp(tempName.data());
  int renamed;
  int renameErrno = 0;
  {
    vd::ValueLockGuard g(d->ckpt_cleanup_lock, vd::LockMode::kWrite, kCleanupFn, "ckpt_cleanup_lock");
    // Replaces the empty file mkstemp made. From now on the list's own name is free for a new
    // file.
    renamed = ::rename(list.c_str(), temp.c_str());
    // Saved before the guard's release or a later call can change errno; startErrno below is kept
    // for the same reason.
    if (renamed != 0) renameErrno = errno;
  }
  if (renamed != 0) {
    dprintfx(D_ALWAYS, "CkptFileCleanup: cannot rename %s to %s, errno = %d [%s].\n", list.c_str(), temp.c_str(),
             renameErrno, errText(renameErrno).c_str());
    ::unlink(temp.c_str());
    VdNetProcess::unsetEuid();
    return;
  }
  // Through atoi and back, so the program gets a plain number; text that does not start with one
  // becomes 0.
  std::string interval = std::to_string(atoi(param("CKPT_CLEANUP_INTERVAL").c_str()));
  std::string tempArg = temp.c_str();
  // These point into the three strings above, which must stay unchanged until open returns.
  std::vector<char*> argv = {program.data(), tempArg.data(), interval.data(), nullptr};
  VandlProcess* p = new VandlProcess();
  Event ended;
  FileDesc* fds[3] = {nullptr, nullptr, nullptr};
  bool started = p->open(&ended, fds, program.c_str(), argv.data()) == 0;
  int startErrno = errno;
  VdNetProcess::unsetEuid();
  if (!started) {
    dprintfx(D_ALWAYS, "CkptFileCleanup: Error starting checkpoint cleanup program %s, errno=%d [%s]\n",
             program.c_str(), startErrno, errText(startErrno).c_str());
  } else {
    dprintfx(D_CKPT, "CkptFileCleanup: Invoked checkpoint cleanup program %s.\n", program.c_str());
    delete fds[0];
    delete fds[1];
    fds[0] = fds[1] = nullptr;
    char buf[133];
    bool first = true;
    ssize_t n;
    // Reads to the end before waiting: a program blocked on a full pipe would never finish. The
    // limit of 132 leaves the last byte of `buf` for the terminator.
    while ((n = fds[2]->read(buf, 132)) > 0) {
      buf[n] = '\0';
      if (first) dprintfx(D_CKPT, "Output from checkpoint cleanup program:\n");
      first = false;
      dprintfx(D_CKPT | D_NOHEADER, "\t%s", buf);
    }
    delete fds[2];
    fds[2] = nullptr;
    // `ended` is a local that was handed to open, so the method must not return before the process
    // has ended.
    ended.wait();
    int status = p->waitStatus();
    // Splits the wait status: 256 prints retcode 1 and termsig 0, while 139 prints termsig 11 and
    // coredump 128, the raw bit.
    dprintfx(D_CKPT, "CkptFileCleanup: Checkpoint cleanup program %s completed, termsig = %d, coredump = %d, "
                     "retcode = %d\n",
             program.c_str(), status & 0x7f, status & 0x80, (status >> 8) & 0xff);
  }
  // What the program left, or the whole list when it never ran, goes back.
  VdNetProcess::setEuid(SorvaneUid);
  copyList(list, temp);
  ::unlink(temp.c_str());
  VdNetProcess::unsetEuid();
  delete p;
}

// ---- the heartbeat of an interactive job ----

HeartbeatTimer::HeartbeatTimer(const string& jobId, int submitTime, const string& host, int port) {
  if (!Machine::get_machine(host.c_str())) {
    dprintfx(D_ALWAYS,
             "heartbeatAPI: Unable to obtain machine for %s. Heartbeating will not take place for job %s.\n",
             host.c_str(), jobId.c_str());
    // job_id_ stays empty, which IntervalAction takes as nothing to check.
    return;
  }
  job_id_ = jobId;
  submit_time_ = submitTime;
  port_ = port;
  host_ = host;
}

HeartbeatTimer::~HeartbeatTimer() {
  update_interval(0);
  wait_till_inactive();
}

void HeartbeatTimer::IntervalAction() {
  // Zero means stopped, as the destructor sets it; leave before interval_ gets another value.
  if (interval() == 0) return;
  if (job_id_.length() == 0) {
    interval_ = 3600000;
    return;
  }
  connectToAPI();
  ticks_++;
  // Beats slow down with the job's age, whether or not they succeed. After beat 15 come 15 beats
  // at 2 minutes, about half an hour, then 12 at 5 minutes, about an hour, then one every 10
  // minutes.
  if (ticks_ == 15) {
    interval_ = 120000;
    dprintfx(D_FULLDEBUG, "HeartbeatTimer: Updating heartbeat interval to 2 minutes.\n");
  } else if (ticks_ == 30) {
    interval_ = 300000;
    dprintfx(D_FULLDEBUG, "HeartbeatTimer: Updating heartbeat interval to 5 minutes.\n");
  } else if (ticks_ == 42) {
    interval_ = 600000;
    dprintfx(D_FULLDEBUG, "HeartbeatTimer: Setting heartbeat interval to maximum of 10 minutes.\n");
  }
}

int HeartbeatTimer::attempt() {
  // Looked up by name each time; an unknown machine counts as a failed attempt.
  VdMachine* m = dynamic_cast<VdMachine*>(Machine::find_machine(host_.c_str()));
  return m ? m->attemptConnection("API", port_, SOCK_TYPE_STREAM, 0) : 0;
}

// Makes up to three attempts with pauses of 1 and 2 seconds, and returns at the first that
// succeeds. Only after the third failure is the job given up and its completion forced.
void HeartbeatTimer::connectToAPI() {
  Timer pause;
  for (int tries = 1; tries <= 3; tries++) {
    if (attempt()) return;
    if (tries < 3) {
      dprintfx(D_DAEMON, 28, 21, "%1$s: Delaying %2$d seconds and retrying ...\n", dprintf_command(), tries);
      pause.delay(tries * 1000);
    }
  }
  char when[kNlsTimeSize];
  dprintfx(D_ALWAYS, "HEARTBEAT: API Process not responding. Job %s submission time %s is being removed.\n",
           job_id_.c_str(), NLS_Time_r(when, submit_time_));
  if (!LmDaemon::beginForcedCompletion()) {
    dprintfx(D_ALWAYS, "HEARTBEAT: The daemon is ending; job %s is left to the next start.\n", job_id_.c_str());
    return;
  }
  // A copy of its own, because the thread may still run when this timer is gone. A started thread
  // owns and deletes it.
  string* id = new string(job_id_);
  int rc = Thread::start(Thread::default_attrs, forceCompleteThread, id,
                         reinterpret_cast<void*>(static_cast<intptr_t>(submit_time_)), 1, "forceCompleteThread");
  // kQueued is not a failure: the thread is still to run and will need the id.
  if (rc < 0 && rc != Thread::kQueued) {
    dprintfx(D_ALWAYS, "HEARTBEAT: Cannot start thread to force completion of job %s.  rc = %d\n", job_id_.c_str(),
             rc);
    // No thread took over, so both the id and the begun completion are undone here.
    delete id;
    LmDaemon::endForcedCompletion();
    return;
  }
  dprintfx(D_SCHEDD, "HEARTBEAT: Thread TI-%d successfully started to force completion of job %s.\n", rc,
           job_id_.c_str());
}

void HeartbeatTimer::forceCompleteThread(void* jobId, void* submitTime) {
  string* id = static_cast<string*>(jobId);
  // The submission time travels as the pointer's value, not as an address, so there is nothing to
  // free.
  long when = static_cast<long>(reinterpret_cast<intptr_t>(submitTime));
  LmDaemon::forceComplete(*id, when);
  delete id;
}
