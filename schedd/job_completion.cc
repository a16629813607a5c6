// The completion of a whole interactive job for its API client (and for
// the daemon itself when the client's heartbeat fails), and the check that
// a job of a given submission time is held here.
//
// Only an interactive job can be completed, only by its owner (by the
// proved uid) or an administrator; the heartbeat asks as the daemon. Every
// step is handled under its own lock: a final step keeps its state and has
// its end counted through its mark (an interactive step that ended before
// the completion was not counted), a step being removed goes on through
// removeStep, any other goes to Complete Pending with an order to each of
// its machines.
#include "schedd/lm_daemon.h"
#include "schedd/schedd_job.h"
#include "schedd/schedd_step.h"
#include "schedd/schedd_timers.h"
#include "schedd/step_transactions.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/base/times.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/step.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/framework/config_lock.h"
#include "vdapi/sync/blocking_region.h"
#include "vdapi/sync/lock_trace.h"

#include <condition_variable>
#include <mutex>

namespace {

// The heartbeat's forced completions started and not yet returned; the
// daemon object waits for them before it goes.
std::mutex forced_mu;
std::condition_variable forced_cv;
int forced_running = 0;  // under forced_mu

constexpr const char* kCompleteFn = "int LmDaemon::completeJobCommand(string&, long int)";

// Whether `requester` may complete or check a job of `owner`: the daemon itself
// (null), the owner by its proved uid, or an administrator.
bool mayComplete(const vd::PeerIdentity* requester, Job* job) {
  if (!requester) return true;
  if (!requester->authenticated()) return false;
  if (requester->isVandrelAdministrator()) return true;
  Credential* c = job->credential();
  return c && requester->uid == c->uid();
}

}  // namespace

int LmDaemon::completeJobCommand(string& jobId, long submitTime, const vd::PeerIdentity* requester) {
  ScheddJob* record = findJob(jobId);
  if (!record) {
    dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddJob for job %s.\n", jobId.c_str());
    return -1;
  }
  auto refuse = [&](int rc) {
    record->rel_jobRef(kCompleteFn);
    return rc;
  };
  if (record->completing()) {
    dprintfx(D_SCHEDD, "CompleteJobCmd: Job %s is in the process of being completed.\n", jobId.c_str());
    return refuse(-1);
  }
  LmJob* job = record->job();
  if (!job) {
    dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot locate job with id=%s.\n", jobId.c_str());
    return refuse(-1);
  }
  // Security: any peer could otherwise end any job.
  if (job->apiFlag() != 1) {
    dprintfx(D_ALWAYS, "CompleteJobCmd: Job %s is not an interactive job; it is not completed.\n", jobId.c_str());
    return refuse(-1);
  }
  if (!mayComplete(requester, job)) {
    dprintfx(D_ALWAYS, "CompleteJobCmd: %s may not complete job %s; it is not completed.\n",
             requester->userName().length() ? requester->userName().c_str() : "an unknown user", jobId.c_str());
    return refuse(-1);
  }
  char when[kNlsTimeSize];
  if (submitTime != 0) {
    if (submitTime != job->queueTime()) {
      dprintfx(D_ALWAYS, "CompleteJobCmd: found wrong job with id=%s submission time %s.\n", jobId.c_str(),
               NLS_Time_r(when, job->queueTime()));
      return refuse(-1);
    }
    dprintfx(D_FULLDEBUG, "CompleteJobCmd: found job with id=%s submission time %s.\n", jobId.c_str(),
             NLS_Time_r(when, job->queueTime()));
  }
  // Only the first completion of a job gets past here.
  if (record->markCompleting() != 0) {
    dprintfx(D_SCHEDD, "CompleteJobCmd: Job %s is in the process of being completed.\n", jobId.c_str());
    return refuse(-1);
  }
  if (HeartbeatTimer* hb = record->heartbeat()) {
    hb->update_interval(0);
    hb->wait_till_inactive();
  }
  int result = 0;
  int n = job->stepCount();
  int seen = 0;
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* st = job->firstStep(cursor); st && seen < n; st = job->nextStep(cursor), seen++) {
    ScheddStep* s = findStep(st->id(), kCompleteFn);
    if (!s) {
      dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddStep for step %s.\n", st->id().c_str());
      result = -1;
      break;
    }
    {
      vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, kCompleteFn, "ScheddStep lock");
      completeOneStep(record, s);
    }
    s->rel_stepRef(kCompleteFn);
  }
  record->rel_jobRef(kCompleteFn);
  return result;
}

void LmDaemon::completeOneStep(ScheddJob* record, ScheddStep* s) {
  Step* step = s->step();
  int state = step->state();
  switch (state) {
    case STATE_COMPLETED:
    case STATE_REMOVED:
    case STATE_NOT_RUN:
      if (state != STATE_COMPLETED) tellAPI(s);
      // An end the state machine left uncounted (the job was not yet
      // completing) is counted here, once, with the same mark.
      if (!s->endCounted()) {
        s->setEndCounted();
        if (record->addEndedStep() == record->stepCount()) startStepsTerminatedThread(record);
      }
      return;
    case STATE_REMOVE_PENDING:
      removeStep(s);
      return;
    default:
      break;
  }
  requeueStep(s, STATE_COMPLETE_PENDING);
  int machines = step->machineList().count();
  dprintfx(D_ALWAYS, "CompleteJobCmd: Sending step %s to %d machines.\n", s->id().c_str(), machines);
  if (machines == 0) {
    completeStep(s, STATE_REMOVED);
    return;
  }
  for (int i = 0; i < s->machineCount(); i++) {
    VdMachine* listed = s->machine(i);
    VdMachine* m = listed ? dynamic_cast<VdMachine*>(Machine::get_machine(listed->name().c_str())) : nullptr;
    if (!m) {
      dprintfx(D_ALWAYS, "CompleteJobCmd: Unable to queue CompleteJobCmd to %s.\n",
               listed ? listed->name().c_str() : "");
      continue;
    }
    CompleteJobOutboundTransaction* t = new CompleteJobOutboundTransaction(s, this, i);
    t->get_ref(kCompleteFn);
    queueStepOrder(t, m);
    t->rel_ref(kCompleteFn);
    dprintfx(D_SCHEDD, "CompleteJobCmd: Sending CompleteJobCmd to %s.\n", m->name().c_str());
  }
}

bool LmDaemon::beginForcedCompletion() {
  std::lock_guard<std::mutex> g(forced_mu);
  if (!theLmDaemon || theLmDaemon->shuttingDown()) return false;
  forced_running++;
  return true;
}

void LmDaemon::endForcedCompletion() {
  std::lock_guard<std::mutex> g(forced_mu);
  forced_running--;
  forced_cv.notify_all();
}

void LmDaemon::forceComplete(string& jobId, long submitTime) {
  static const char* const kFn = "static void HeartbeatTimer::forceCompleteThread(void*, void*)";
  LmDaemon* d;
  {
    std::lock_guard<std::mutex> g(forced_mu);
    d = theLmDaemon;
  }
  if (d) {
    vd::ConfigLockGuard config(vd::frameworkConfigLock(), vd::LockMode::kRead, kFn);
    if (d->shuttingDown()) {
      dprintfx(D_ALWAYS, "HEARTBEAT: The daemon is ending; job %s is left to the next start.\n", jobId.c_str());
    } else {
      d->completeJobCommand(jobId, submitTime, nullptr);
    }
  }
  endForcedCompletion();
}

void LmDaemon::waitForcedCompletions() {
  vd::BlockingRegion region;
  std::unique_lock<std::mutex> g(forced_mu);
  if (theLmDaemon == this) theLmDaemon = nullptr;
  forced_cv.wait(g, [] { return forced_running == 0; });
}

int LmDaemon::jobCheckCommand(string& jobId, long submitTime, const vd::PeerIdentity* requester) {
  static const char* const kFn = "int LmDaemon::jobCheckCommand(string&, long int)";
  ScheddJob* record = findJob(jobId);
  if (!record) {
    dprintfx(D_ALWAYS, "JobCheckCmd: Cannot find ScheddJob for job %s.\n", jobId.c_str());
    return -1;
  }
  int result = -1;
  LmJob* job = record->job();
  char when[kNlsTimeSize];
  if (!job) {
    dprintfx(D_ALWAYS, "JobCheckCmd: Cannot locate job with id=%s.\n", jobId.c_str());
  } else if (!mayComplete(requester, job)) {
    // Whether a job exists is its owner's business.
    dprintfx(D_ALWAYS, "JobCheckCmd: %s may not check job %s.\n",
             requester->userName().length() ? requester->userName().c_str() : "an unknown user", jobId.c_str());
  } else if (submitTime == job->queueTime()) {
    dprintfx(D_FULLDEBUG, "JobCheckCmd: found job with id=%s submission time %s.\n", jobId.c_str(),
             NLS_Time_r(when, job->queueTime()));
    result = 0;
  } else {
    dprintfx(D_ALWAYS, "JobCheckCmd: found wrong job with id=%s submission time %s.\n", jobId.c_str(),
             NLS_Time_r(when, job->queueTime()));
  }
  record->rel_jobRef(kFn);
  return result;
}
