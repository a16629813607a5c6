// Signals and the end of the daemon. A signal handler only starts the
// shutdown on a thread of its own and returns, so the signal thread stays
// free to take a second signal: once the shutdown has begun, any further
// request ends the process at once with the stored exit code.
//
// The shutdown, in order: the ScheddShutdown notice to the collector (and
// the wait until it was sent or could not be); the configuration lock for
// write (no transaction runs from then on); the framework's shutdown (the
// listeners); the timers; the job and step trees; the job queue file; the
// reservation tree and file; the history files; the last log line; _exit.
#include <unistd.h>

#include "schedd/lm_daemon.h"
#include "schedd/notices.h"
#include "schedd/schedd_job.h"
#include "schedd/schedd_step.h"
#include "schedd/tree_lock.h"
#include "vdapi/config/program_names.h"
#include "vdapi/framework/config_lock.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/log_config.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/log/printer.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/step_list.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/queue/outbound_connection.h"
#include "vdapi/sync/clock.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/sync/thread.h"

using schedd::TreeLockGuard;
using vd::LockMode;

void LmDaemon::cmRecovery(string cm, int seconds) {
  static const char* const kFn = "virtual void LmDaemon::cmRecovery(string, int)";
  if (seconds <= cmTimeoutLimit()) return;
  dprintfx(D_ALWAYS, "cmRecovery: CM \"%s\" timed out after %d seconds.\n", cm.c_str(), seconds);
  if (!own_machine_) {
    dprintfx(D_ALWAYS, "cmRecovery: Unable to queue CMtimeout to %s.\n", OfficialHostname.c_str());
    return;
  }
  CMtimeoutOutboundTransaction* t = new CMtimeoutOutboundTransaction(cm);
  t->get_ref(kFn);
  own_machine_->queueStreamMaster(t);
  t->rel_ref(kFn);
}

void LmDaemon::handleSigint() {
  dprintfx(D_SCHEDD, "SIGINT occurred, exiting.\n");
  shutdownInBackground(0);
}

void LmDaemon::handleSigquit() {
  dprintfx(D_SCHEDD, "SIGQUIT occurred, exiting.\n");
  shutdownInBackground(0);
}

void LmDaemon::handleSigterm() {
  dprintfx(D_SCHEDD, "SIGTERM occurred, exiting.\n");
  shutdownInBackground(0);
}

void LmDaemon::handleSighup() {
  if (shutting_down_.load()) return;
  dprintfx(D_SCHEDD, "SIGHUP occurred. Rereading configuration files.\n");
  reconfigure();
  try {
    dprintf_config("SCHEDD", -1);
  } catch (VdError* e) {
    e->explain(1, 1);
    delete e;
  }
  init_params();
  print_Reservation("/tmp/SCHEDD.VdReservation");
  print_Step("/tmp/SCHEDD.VdStep");
  init_wakeup_timers();
}

void LmDaemon::exit(int code) {
  if (shutting_down_.load()) _exit(exit_code_);
  shutdown(code);
}

void LmDaemon::shutdown(int code) {
  if (shutting_down_.exchange(1)) _exit(exit_code_);
  exit_code_ = code;
  runShutdown();
}

void LmDaemon::shutdownBody(void* arg) { static_cast<LmDaemon*>(arg)->runShutdown(); }

void LmDaemon::shutdownInBackground(int code) {
  if (shutting_down_.exchange(1)) _exit(exit_code_);
  exit_code_ = code;
  int rc = Thread::start(Thread::default_attrs, shutdownBody, this, 1, "shutdown");
  if (rc < 0 && rc != -99) runShutdown();
}

void LmDaemon::runShutdown() {
  static const char* const kFn = "virtual void LmDaemon::shutdown()";
  dprintfx(D_ALWAYS, "%s shutting down now.\n", myName());
  history_.shutting_down.store(true);

  // The collector marks this daemon down; the wait ends when the notice
  // was sent or could not be.
  {
    Semaphore sent(0, 0);
    ScheddShutdownOutboundTransaction* t = new ScheddShutdownOutboundTransaction(&sent);
    t->get_ref(kFn);
    int queued = queueCollector(t);
    t->rel_ref(kFn);
    if (queued) sent.p();
  }

  SemaphoreConfig& config = vd::frameworkConfigLock();
  // Only a share this thread holds is given back (the start-up thread
  // and the shutdown thread hold none).
  if (config.sharesHeldByCaller() > 0) vd::configUnlock(config, kFn);
  vd::configLock(config, LockMode::kWrite, kFn);

  NetProcess::shutdown(exit_code_);
  if (status_listener_.requestStop() && status_listener_.socket()) {
    ::shutdown(status_listener_.socket()->fd(), SHUT_RDWR);
  }

  // The timers stop first: their actions take the locks emptied below.
  context_timer_.update_interval(0);
  job_queue_timer_.update_interval(0);
  ckpt_cleanup_timer_.update_interval(0);
  context_timer_.wait_till_inactive();
  job_queue_timer_.wait_till_inactive();
  ckpt_cleanup_timer_.wait_till_inactive();

  {
    TreeLockGuard g(globalScheddTreeLock, LockMode::kWrite, kFn);
    dprintfx(D_ALWAYS, "%s: schedd shutting down with %d jobs on the queue.\n", kFn, job_tree_.count());
    BT_Path::Path jpath(0, 5);
    while (ScheddJob* j = static_cast<ScheddJob*>(job_path_.locate_last(jpath))) {
      LmJob* job = j->job();
      UiLink<JobStep>* cursor = nullptr;
      for (JobStep* s = job->firstStep(cursor); s; s = job->nextStep(cursor)) {
        BT_Path::Path spath(0, 5);
        ScheddStep* ss = static_cast<ScheddStep*>(step_path_.locate_value(spath, (void*)s->id().c_str(), ss_compare));
        if (!ss) continue;
        step_path_.delete_element(spath);
        ss->rel_stepRef(kFn);
      }
      job_path_.delete_element(jpath);
      j->rel_jobRef(kFn);
    }
  }

  door_.closeJobQueue(kFn);

  {
    TreeLockGuard g(globalScheddReservationTreeLock, LockMode::kWrite, kFn, true);
    dprintfx(D_ALWAYS, "RES: %s: schedd shutting down with %d reservations on the queue.\n", kFn,
             reservation_tree_.count());
    BT_Path::Path rpath(0, 5);
    while (Reservation* r = static_cast<Reservation*>(reservation_path_.locate_last(rpath))) {
      reservation_path_.delete_element(rpath);
      r->rel_ref(kFn);
    }
  }

  door_.closeReservationQueue(kFn);

  closeHistoryFiles();

  // Mail already decided gets its stream time-out to go out.
  if (!mail_delivery_.drain(vd::scaleInterval(vd::streamTimeout() * 1000))) {
    dprintfx(D_ALWAYS, "%s: %d mails were not delivered before the end.\n", kFn, mail_delivery_.pending());
  }

  dprintfx(D_ALWAYS, "Shutdown completed. Exiting now.\n");
  if (Printer* p = Printer::defPrinter()) p->disablePrint();
  // Queue, timer and pool threads still run: static destruction under
  // them could crash the exit and change the status the master sees.
  _exit(exit_code_);
}
