// The daemon-wide requests: the drain state, the whole queue for the
// central manager, the performance record, the clearing of a stored job's
// key, the machine record for the collector and the central manager's
// negotiator queue.
#include <vector>

#include "schedd/cm_notices.h"
#include "schedd/lm_daemon.h"
#include "schedd/query_answers.h"
#include "schedd/schedd_job.h"
#include "schedd/schedd_machine.h"
#include "schedd/tree_lock.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/machine.h"
#include "vdapi/model/schedd_perf_data.h"
#include "vdapi/model/transaction_counter.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/queue/machine_queue.h"
#include "vdapi/queue/machine_queue_set.h"
#include "vdapi/sync/lock_trace.h"

using schedd::TreeLockGuard;
using vd::LockMode;

bool LmDaemon::scheddIsIdle() {
  vd::ValueLockGuard g(count_lock, LockMode::kRead, "LmDaemon::scheddIsIdle", "count_lock");
  return step_counts_[kCountRunning] == 0 && step_counts_[kCountPending] == 0 && step_counts_[kCountStarting] == 0 &&
         step_counts_[kCountRemovePending] == 0;
}

int LmDaemon::drainCommand() {
  dprintfx(D_ALWAYS, "DRAIN_COMMAND: Schedd is draining.\n");
  drain_state_ = scheddIsIdle() ? 1 : 2;
  context_timer_.wakeup();
  return 1;
}

int LmDaemon::flushCommand() {
  dprintfx(D_SCHEDD, "FLUSH_COMMAND: Schedd is flushing.\n");
  drain_state_ = scheddIsIdle() ? 3 : 4;
  context_timer_.wakeup();
  return 1;
}

int LmDaemon::resumeCommand() {
  dprintfx(D_ALWAYS, "RESUME_COMMAND: Schedd is resuming..\n");
  drain_state_ = 0;
  context_timer_.wakeup();
  return 1;
}

void LmDaemon::purgeCommand(const char* host) {
  VdMachine* m = dynamic_cast<VdMachine*>(Machine::find_machine(host));
  if (!m) {
    dprintfx(D_ALWAYS, "PURGE: Machine %s not known. Purge complete.\n", host);
    return;
  }
  m->cancelTransactions();
  if (ScheddMachine* sm = dynamic_cast<ScheddMachine*>(m)) sm->scanQueuedSteps(queueVacateOrder);
  dprintfx(D_ALWAYS, "PURGE: All transactions to machine %s are purged.\n", host);
}

int LmDaemon::sendAllJobs(VdStream& stream) {
  static const char* const kFn = "int LmDaemon::sendAllJobs(VdStream&)";
  stream.encode();
  std::vector<ScheddJob*> jobs;
  {
    // The tree is held only while the jobs are collected, never across
    // the writes; each job's reference keeps it alive meanwhile.
    TreeLockGuard g(globalScheddTreeLock, LockMode::kRead, kFn);
    jobs.reserve(job_tree_.count());
    BT_Path::Path path(0, 5);
    for (void* e = job_path_.locate_first(path); e; e = job_path_.locate_next(path)) {
      ScheddJob* j = static_cast<ScheddJob*>(e);
      // A job held only to be sent on, or still being received, is no job
      // of this cluster's central manager: it runs where it is taken over.
      if (j->job() && j->job()->hiddenFromCentralManager()) continue;
      // A job waiting for the cluster-metric exit is to leave the cluster:
      // the central manager never schedules it here.
      ClusterInfo* info = j->job() ? j->job()->clusterInfo() : nullptr;
      if (info && info->metricRequest() != 0) continue;
      j->get_jobRef(kFn);
      jobs.push_back(j);
    }
  }
  AllJobsScope scope(stream.peerVersion());
  return schedd_answers::sendJobs(stream, jobs, 0x23000019, scope, nullptr, kFn);
}

int LmDaemon::performanceDataRequest(VdStream& stream) {
  TransActionCounter counter;
  ScheddPerfData* data = new ScheddPerfData();
  Machine::get_transaction_data(&counter);
  const int kTypes[] = {TransActionCounter::kOutboundStarted, TransActionCounter::kOutboundSucceeded,
                        TransActionCounter::kOutboundRetried, TransActionCounter::kOutboundFailed,
                        TransActionCounter::kInboundRun,      TransActionCounter::kInboundSucceeded};
  for (int i = 0; i < 6; i++) data->setValue(ScheddPerfData::kTransactions0 + i, counter.getData(kTypes[i]));
  int steps = stepCount();
  {
    vd::ValueLockGuard g(count_lock, LockMode::kRead, "LmDaemon::performanceDataRequest", "count_lock");
    data->setValue(ScheddPerfData::kIdle, step_counts_[kCountIdle] + step_counts_[kCountIdle15]);
    data->setValue(ScheddPerfData::kPending, step_counts_[kCountPending]);
    data->setValue(ScheddPerfData::kStarting, step_counts_[kCountStarting]);
    data->setValue(ScheddPerfData::kRunning, step_counts_[kCountRunning]);
    data->setValue(ScheddPerfData::kTotalSteps, steps);
    data->setValue(ScheddPerfData::kSubmitted, perf_counts_[kPerfSubmitted]);
    data->setValue(ScheddPerfData::kCompleted, perf_counts_[kPerfCompleted]);
    data->setValue(ScheddPerfData::kRemoved, perf_counts_[kPerfRemoved]);
    data->setValue(ScheddPerfData::kVacated, perf_counts_[kPerfVacated]);
    data->setValue(ScheddPerfData::kRejected, perf_counts_[kPerfRejected]);
  }
  stream.encode();
  Element* e = data;
  int rc = stream.route(e);
  if (rc) rc = stream.endofrecord(1) ? 1 : 0;
  vd::freeElement(data);
  return rc;
}

bool LmDaemon::holdsJobKey(int key) {
  TreeLockGuard g(globalScheddTreeLock, LockMode::kRead, "bool LmDaemon::holdsJobKey(int)");
  BT_Path::Path path(0, 5);
  for (void* e = job_path_.locate_first(path); e; e = job_path_.locate_next(path)) {
    LmJob* j = static_cast<ScheddJob*>(e)->job();
    if (j && j->queueKey() == key) return true;
  }
  return false;
}

int LmDaemon::clearJobQueueKey(int key) {
  static const char* const kFn = "int LmDaemon::clearJobQueueKey(int)";
  if (key <= 0) {
    dprintfx(D_ALWAYS, "%s: jobqueue_key %d is not a key; nothing is cleared.\n", kFn, key);
    return 1;
  }
  // Security: the key of a live job is never cleared, so a peer cannot
  // make a held job vanish at the next start.
  if (holdsJobKey(key)) {
    dprintfx(D_ALWAYS, "%s: jobqueue_key %d belongs to a job of the queue; it is not cleared.\n", kFn, key);
    return 1;
  }
  int rc = door_.withJobQueue(kFn, [key](JobQueue& q) { return q.clearJobQueueKey(key); });
  if (rc != 0) dprintfx(D_ALWAYS, "%s: jobqueue_key %d could not be cleared (%d).\n", kFn, key, rc);
  return rc;
}

void LmDaemon::updateVdMachine() {
  if (!own_machine_) return;
  int total = stepCount();
  {
    vd::ValueLockGuard g(count_lock, LockMode::kWrite, "LmDaemon::updateVdMachine", "count_lock");
    // The first ten figures are the first ten step counters, in order.
    for (int i = 0; i < VdMachine::kDrainState; i++) own_machine_->setScheddFigure(i, step_counts_[i]);
  }
  own_machine_->setScheddFigure(VdMachine::kDrainState, drain_state_);
  own_machine_->setScheddFigure(VdMachine::kTotalSteps, total);
  own_machine_->setScheddFigure(VdMachine::kScheddRunning, 1);
  own_machine_->setScheddState(drain_state_);
  if (total != 0) {
    dprintfx(D_SCHEDD, "updateVdMachine: Total job steps in ScheddTree: %d\n", total);
    displayScheddStepTree("updateVdMachine");
  }
}

void LmDaemon::updateCentralManager() {
  static const char* const kFn = "void LmDaemon::updateCentralManager()";
  if (!own_machine_) return;
  updateVdMachine();
  SendVdMachineOutboundTransaction* t = new SendVdMachineOutboundTransaction(own_machine_);
  t->get_ref(kFn);
  queueCollector(t);
  t->rel_ref(kFn);
}

MachineQueue* LmDaemon::negotiatorQueue(VdMachine** cm) {
  string name = vd::currentCentralManager();
  VdMachine* m = name.length() ? dynamic_cast<VdMachine*>(Machine::get_machine(name.c_str())) : nullptr;
  if (cm) *cm = m;
  if (!m) return nullptr;
  return m->queueSet().obtain(m->name().c_str(), kNegotiatorService,
                              configuredPort("NEGOTIATOR_STREAM_PORT", 9614), SOCK_TYPE_STREAM);
}
