/*
 * Handles the network exchanges around a job's arrival: two inbound commands serve the submitter,
 * and one outbound command announces the job to the central manager. The number request first
 * settles on a refusal, a reason code or a real number, then sends each in the same form, host
 * before number. The outbound side keeps each step's outcome in status_ and stops at the first
 * failure, while reInit decides whether another attempt may follow.
 */
#include "schedd/job_arrival_transactions.h"

#include <rpc/xdr.h>

#include <cerrno>
#include <cstring>

#include "schedd/lm_daemon.h"
#include "schedd/schedd_job.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/submit/job_arrival.h"
#include "vdapi/sync/lock_trace.h"

void GetJobidInboundTransaction::do_command() {
  LmDaemon* d = LmDaemon::theLmDaemon;
  string host;
  int number = -1;
  bool drained = d->drainState() == 1 || d->drainState() == 2;
  bool failed = false;
  if (drained) {
    host = "Drained";
  } else {
    // A negative result is explained by errno, which must be copied before anything is logged,
    // since the log call may change it.
    number = d->handOutJobNumber(&host);
    if (number < 0) {
      // The submitter is told why it gets no number: a full disk is not a
      // drained daemon, and the administrator reads the errno here.
      int e = errno;
      failed = true;
      dprintfx(D_ALWAYS, "GET_JOBID: Cannot record the next job numbers: %s (errno %d). No jobid returned.\n",
               strerror(e), e);
      // A used-up quota counts as a full disk; the reason code goes out in the number's place.
      number = e == ENOSPC || e == EDQUOT ? vd::kJobidDiskFull : vd::kJobidNotRecorded;
    }
  }
  stream_->encode();
  if (!stream_->route(host)) {
    dprintfx(D_ALWAYS, "GET_JOBID: Error routing schedd host %s for jobid %d.\n", host.c_str(), number);
    return;
  }
  if (!xdr_int(stream_->xdrs(), &number) || !stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS, "GET_JOBID: Error routing jobid %d.\n", number);
    return;
  }
  if (drained) dprintfx(D_ALWAYS, "GET_JOBID: Schedd is drained. No jobid returned.\n");
  else if (!failed) dprintfx(D_SCHEDD, "GET_JOBID: Returned jobid %d.\n", number);
}

void JobArrivedInboundTransaction::do_command() { LmDaemon::theLmDaemon->jobArrivedFromSubmit(*stream_); }

JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(int command, ScheddJob* job)
    : OutboundTransAction(command, SOCK_TYPE_STREAM), job_(job) {
  high_kind_ = 2;
  low_kind_ = 3;
  job_->get_jobRef("JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(int, ScheddJob*)");
}

JobArrivedOutboundTransaction::~JobArrivedOutboundTransaction() {
  job_->rel_jobRef("virtual JobArrivedOutboundTransaction::~JobArrivedOutboundTransaction()");
}

void JobArrivedOutboundTransaction::do_command() {
  static const char* const kFn = "virtual void JobArrivedOutboundTransaction::do_command()";
  LmJob* job = job_->job();
  string id = job->id();
  dprintfx(D_SCHEDD, "JOB_NEW: Job %s queued to CM.\n", id.c_str());
  stream_->encode();
  stream_->setRouteWord(routeFlag());
  {
    // The read lock keeps writers off the job while it is encoded, and is released before the wait
    // for the answer.
    vd::ValueLockGuard g(job_->jobLock, vd::LockMode::kRead, kFn, "ScheddJob lock");
    Element* e = job;
    status_ = stream_->route(e);
  }
  if (!status_) {
    dprintfx(D_ALWAYS, "JOB_NEW: Error sending job %s to CM.\n", id.c_str());
    return;
  }
  status_ = vd::sendEndingInteger(*stream_);
  if (!status_) {
    dprintfx(D_ALWAYS, "JOB_NEW: Error sending ending integer for job %s to CM.\n", id.c_str());
    return;
  }
  int answer = -1;
  status_ = vd::receiveAck(*stream_, answer);
  if (!status_) {
    dprintfx(D_ALWAYS, "JOB_NEW: Cannot receive acknowledgement for job %s from central manager. Will retry.\n",
             id.c_str());
  }
}

int JobArrivedOutboundTransaction::reInit(int) {
  // The count is kept here and the argument is ignored. Calls one to five leave attempts_ at 1 to
  // 5 and return 1; the sixth makes it 6, above kRetryLimit, and returns 0.
  attempts_++;
  if (attempts_ <= kRetryLimit) return 1;
  dprintfx(D_ALWAYS, "JOB_NEW: Job %s tried to send to central manager %d times. Giving up.\n",
           job_->job()->id().c_str(), attempts_);
  return 0;
}
