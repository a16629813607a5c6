// Duplicate copies of a job that came from another cluster: the central
// manager of the cluster that runs it keeps one copy and sends
// RemoveDuplicateRemoteJobCmd (148) to the queue daemon of any other,
// which tells the owner and cancels its copy, every step marked not to
// run. docs/multicluster.md, "Duplicates".
#include "schedd/lm_daemon.h"
#include "schedd/remote_move.h"
#include "schedd/schedd_job.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/lock_trace.h"

void LmDaemon::removeDuplicateJob(const string& id) {
  static const char* const kFn = "RemoveDuplicateRemoteJobInboundTransaction::do_command";
  string key = id;
  ScheddJob* record = findJob(key);
  if (!record) {
    dprintfx(D_ALWAYS, "%s: Job %s not found.\n", kFn, id.c_str());
    return;
  }
  LmJob* job = record->job();
  string requested;
  bool hasRecord = false;
  {
    vd::ValueLockGuard g(record->jobLock, vd::LockMode::kRead, kFn, "ScheddJob lock");
    if (ClusterInfo* info = job->clusterInfo()) {
      hasRecord = true;
      requested = info->requestedCluster();
    }
  }
  if (!hasRecord) {
    // Only a job that came from another cluster can be a duplicate.
    dprintfx(D_ALWAYS, "%s: Job %s has no cluster record; it is no duplicate and stays.\n", kFn, id.c_str());
    record->rel_jobRef(kFn);
    return;
  }
  string text, line;
  dprintfToBuf(line, 0x82, 20, 1, "\nVandrel Job step: %s\n", id.c_str());
  text += line;
  dprintfToBuf(line, 0x82, 54, 6,
               "This job has been submitted to cluster %s, but there is already a job with the same name on that "
               "cluster.\n",
               requested.c_str());
  text += line;
  dprintfToBuf(line, 0x82, 54, 4, "The job will be cancelled on cluster %s.\n", requested.c_str());
  text += line;
  dprintfx(D_MUSTER, "(MUSTER) %s: %s", kFn, text.c_str());
  vd_schedd::mailJobOwner(this, job, text);
  dprintfx(D_ALWAYS, "%s", text.c_str());
  vd_schedd::cancelEveryStepByVandl(this, job, true, kFn);
  record->rel_jobRef(kFn);
}

// ---- RemoveDuplicateRemoteJobCmd 148 ----

void RemoveDuplicateRemoteJobInboundTransaction::do_command() {
  static const char* const kFn = "RemoveDuplicateRemoteJobInboundTransaction::do_command";
  dprintfx(D_MUSTER, "%s: Received RemoveDuplicateRemoteJob command.\n", kFn);
  VdStream& s = *stream_;
  s.decode();
  string id;
  if (!s.route(id)) {
    dprintfx(D_ALWAYS, "%s: Error receiving job id.\n", kFn);
    status_ = vd::sendAck(s, -1);
    return;
  }
  s.skiprecord();
  status_ = vd::sendAck(s, 1);
  if (LmDaemon* d = LmDaemon::theLmDaemon) d->removeDuplicateJob(id);
}

