/*
 * Keeps a job's record alive by counting references, and takes the job, its heartbeat timer and
 * its API queue down with the last release. The count starts at 0, so whoever makes the record
 * must take a reference before releasing one. get_jobRef and rel_jobRef add tracing to the plain
 * count.
 */
#include "schedd/schedd_job.h"

#include <stdlib.h>

#include "schedd/schedd_timers.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/socket_type.h"

ScheddJob::ScheddJob(LmJob* job) : job_(job), step_count_(job ? job->stepCount() : 0) {
  if (job_ && job_->apiFlag() == 1) {
    // Checked once a minute at first; the timer widens its own period.
    heartbeat_ = new HeartbeatTimer(job_->id(), job_->queueTime(), job_->submitHost(), job_->apiPort());
    heartbeat_->update_interval(60000);
  }
}

ScheddJob::~ScheddJob() {
  if (heartbeat_) {
    // The order matters: interval 0 disarms the timer, the wait lets a running expiry finish, and
    // only then may it be deleted.
    heartbeat_->update_interval(0);
    heartbeat_->wait_till_inactive();
    delete heartbeat_;
  }
  if (job_ && job_->apiFlag() == 1) {
    // A machine never made has no queue to drop.
    Machine* m = Machine::find_machine(job_->submitHost().c_str());
    if (VdMachine* vm = dynamic_cast<VdMachine*>(m)) vm->deleteQueue("API", job_->apiPort(), SOCK_TYPE_STREAM);
  }
  // Comes last, since the steps above still read the job's flag, host and port.
  delete job_;
}

int ScheddJob::get_ref(const char*) { return ref_count_.fetch_add(1) + 1; }

int ScheddJob::rel_ref(const char*) {
  int n = ref_count_.fetch_sub(1) - 1;
  if (n < 0) {
    dprintfx(D_ALWAYS, "%s: ScheddJob reference count below zero (%d).\n", "virtual int ScheddJob::rel_ref(const char*)",
             n);
    abort();
  }
  if (n == 0) delete this;
  // n is a local, so it can be returned even after the record is gone.
  return n;
}

int ScheddJob::display_ref() { return ref_count_.load(); }

int ScheddJob::get_jobRef(const char* caller) {
  int n = get_ref(caller);
  if (job_ && job_->scheddHost().length() > 0) {
    dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n", caller, job_->id().c_str(), n);
  }
  return n;
}

int ScheddJob::rel_jobRef(const char* caller) {
  // Copied first, because rel_ref may delete the job and the log lines still need its id.
  string id = job_ ? job_->id() : string("");
  int n = rel_ref(caller);
  if (n == 0) {
    dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", caller, id.c_str(), n);
  } else {
    dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n", caller, id.c_str(), n);
  }
  return n;
}

int ScheddJob::resolvePathNames() {
  if (job_) job_->resolveRemoteClusterFiles();
  return 0;
}
