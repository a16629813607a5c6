// The end of a job whose steps are all final: a thread of its own takes
// the job lock for write, copies the job's cluster output files (or says
// why it cannot), clears the spool and hands the job to terminateJob,
// which writes the history record, removes the job from the store and
// then from the trees, in that order.
//
// A job whose end was cut short by a crash after its history record but
// before its removal from the store comes back at start-up with every step
// final and ends again: that second end writes a record only when the
// history file holds none of the job.
#include <cstring>

#include "schedd/lm_daemon.h"
#include "schedd/output_return.h"
#include "schedd/schedd_job.h"
#include "vdapi/config/cluster_routing.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/framework/config_lock.h"
#include "vdapi/history/history_file.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/sync/thread.h"

namespace {

constexpr const char* kEndFn = "void LmDaemon::stepsHaveTerminated(ScheddJob*)";

// This cluster's name within its multicluster, "" when it belongs to none.
string ownClusterName() {
  string name;
  if (VdCluster* c = VdCluster::this_cluster.load()) {
    if (VdMCluster* mc = c->getMCluster()) {
      name = mc->name();
      mc->rel_ref(0);
    }
  }
  return name;
}

}  // namespace

int LmDaemon::startStepsTerminatedThread(ScheddJob* job) {
  static const char* const kFn = "int LmDaemon::startStepsTerminatedThread(ScheddJob*)";
  if (!job) return -1;
  job->get_jobRef(kFn);
  int rc = Thread::start(Thread::default_attrs, stepsTerminatedThread, job, 1, "stepsTerminatedThread");
  string id = job->job() ? job->job()->id() : string("");
  if (rc < 0 && rc != Thread::kQueued) {
    dprintfx(D_ALWAYS, "%s: Cannot start thread to complete job termination for job %s, rc = %d\n", kFn, id.c_str(),
             rc);
    job->rel_jobRef(kFn);
    return rc;
  }
  dprintfx(D_SCHEDD, "%s: Thread TI-%d successfully started to complete job termination for job %s.\n", kFn, rc,
           id.c_str());
  return rc;
}

void LmDaemon::stepsTerminatedThread(void* arg) {
  ScheddJob* job = static_cast<ScheddJob*>(arg);
  theLmDaemon->stepsHaveTerminated(job);
  job->rel_jobRef("static void LmDaemon::stepsTerminatedThread(void*)");
}

void LmDaemon::stepsHaveTerminated(ScheddJob* record) {
  LmJob* job = record->job();
  if (!job) return;
  // A share of the configuration lock, as the transaction this end stands
  // for would hold: the shutdown empties the trees under that lock taken
  // for write, so it never takes the job out from under this thread (a
  // shutdown that came first leaves the job to the next start-up).
  vd::ConfigLockGuard config(vd::frameworkConfigLock(), vd::LockMode::kRead, kEndFn);
  vd::ValueLockGuard g(record->jobLock, vd::LockMode::kWrite, kEndFn, "ScheddJob lock");
  if (job->clusterOutputFiles().count() > 0) {
    string text;
    ClusterInfo* info = job->clusterInfo();
    string own = ownClusterName();
    if (info && strcmp(own.c_str(), info->submittingCluster().c_str()) != 0) {
      // The output belongs to the submitting cluster: the return takes
      // the files there and ends the job itself.
      if (returnOutputFiles(record)) return;
      string& theirs = info->submittingCluster();
      dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 54, 15,
                   "Vandrel cannot copy output files from cluster %s to cluster %s for job %s because a machine "
                   "could not be found to send the CopyOutput transaction to in cluster %s.\nOutput files for job "
                   "%s have not been removed from cluster %s.\n",
                   own.c_str(), theirs.c_str(), job->id().c_str(), theirs.c_str(), job->id().c_str(), own.c_str());
      dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kEndFn, text.c_str());
      mailJobSubmitter(job, text);
    } else if (copyLocalClusterOutputFiles(job, text) == 0) {
      dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 54, 16,
                   "All output files specified in the cluster_output_file statements have been copied.\n");
      dprintfx(D_ALWAYS, "%s: %s", kEndFn, text.c_str());
      if (job->jobNotification() != 0) mailJobSubmitter(job, text);
    } else {
      dprintfx(D_ALWAYS, "%s: %s", kEndFn, text.c_str());
      mailJobSubmitter(job, text);
    }
  }
  int writeHistory = historyStillWanted(record);
  clearSpoolDirectory(job);
  // The thread's reference holds the record, which owns the job.
  terminateJob(job, writeHistory, true);
}

bool LmDaemon::returnOutputFiles(ScheddJob* record) {
  string& cluster = record->job()->clusterInfo()->submittingCluster();
  SimpleVector<string> hosts(0, 5);
  if (getRemoteScheddList(cluster, hosts, nullptr) != 0) return false;
  std::vector<VdMachine*> schedds;
  for (int i = 0; i < hosts.size(); ++i) {
    auto* m = dynamic_cast<VdMachine*>(Machine::get_machine(hosts[i].c_str()));
    if (m == nullptr) {
      dprintfx(D_ALWAYS, "(MUSTER) %s: Could not obtain machine object for host %s; skipped.\n", kEndFn,
               hosts[i].c_str());
      continue;
    }
    schedds.push_back(m);
  }
  if (schedds.empty()) return false;
  auto* t = new CopyOutputFilesOutboundTx(record, schedds);
  t->get_ref(kEndFn);
  int queued = t->queueToCurrent();
  t->rel_ref(kEndFn);  // the queue holds its own
  return queued != 0;
}

void LmDaemon::mailJobSubmitter(Job* job, string& text) {
  string user = job->credential() ? job->credential()->userName() : string("");
  string host = job->submitHost();
  string subject = job->id();
  sendRemoteMail(user, host, subject, text, nullptr);
}

int LmDaemon::historyStillWanted(ScheddJob* record) {
  if (!record->endedBeforeRestart()) return 1;
  std::shared_ptr<JobHistoryFile> h = jobHistory();
  // Without a history object terminateJob writes nothing anyway.
  if (!h || !(history_.accounting.load() & kAcctJob)) return 1;
  Job* job = record->job();
  history_append_lock_.p();
  int held = h->holdsRecord(job->id(), job->queueTime());
  history_append_lock_.v();
  if (held == 1) {
    dprintfx(D_ALWAYS, "%s: Job %s ended before the restart and its history record was written then; it is not "
                       "written again.\n",
             kEndFn, job->id().c_str());
    return 0;
  }
  // A file that cannot be read to its end cannot tell: a record twice is
  // better than none.
  return 1;
}
