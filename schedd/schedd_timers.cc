#include "schedd/schedd_timers.h"

#include "schedd/lm_daemon.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"

// Each subclass stops its timer and waits for a running action in its own
// destructor: the base's destructor runs after this part is gone.

ContextTimer::~ContextTimer() {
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

JobQueueTimer::~JobQueueTimer() {
  update_interval(0);
  wait_till_inactive();
}

void JobQueueTimer::IntervalAction() {
  dprintfx(D_FULLDEBUG, "%s: the job queue is not compressed yet (threshold %d).\n",
           "virtual void JobQueueTimer::IntervalAction()", threshold_.load());
}

CkptCleanupTimer::~CkptCleanupTimer() {
  update_interval(0);
  wait_till_inactive();
}

void CkptCleanupTimer::IntervalAction() {
  dprintfx(D_FULLDEBUG, "%s: the checkpoint clean-up does not run yet.\n",
           "virtual void CkptCleanupTimer::IntervalAction()");
}

HeartbeatTimer::~HeartbeatTimer() {
  update_interval(0);
  wait_till_inactive();
}

void HeartbeatTimer::IntervalAction() {
  dprintfx(D_FULLDEBUG, "%s: no heartbeat is sent for job %s yet.\n", "virtual void HeartbeatTimer::IntervalAction()",
           job_id_.c_str());
}
