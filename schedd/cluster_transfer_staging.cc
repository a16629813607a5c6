// Cluster file staging between clusters: a job's cluster input files go to
// the cluster that runs it and its output files come back, each file read
// or written by the user proxy as the job's owner, relayed over the
// transaction stream of the conversation that carries the job.
#include "schedd/lm_daemon.h"
#include "schedd/user_proxy_process.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/cluster_file.h"
#include "vdapi/model/job.h"
#include "vdapi/model/job_lm.h"

namespace {

constexpr const char* kSendInputFn = "int LmDaemon::sendClusterInputFiles(Job*, VdStream&, string&)";
constexpr const char* kSendOutputFn = "int LmDaemon::sendClusterOutputFiles(Job*, VdStream&, string&)";
constexpr const char* kReceiveInputFn =
    "int LmDaemon::receiveClusterInputFiles(Job*, UserProxyProcess*, VdStream&, string&)";
constexpr const char* kReceiveOutputFn = "int LmDaemon::receiveClusterOutputFiles(Job*, VdStream&, string&)";

// Until the re-parse is in, a received job's command file cannot be read
// as its owner: the reception refuses, never as a transport failure.
int notYetRelayed(Job* job, const char* what, string& message) {
  message += string::format("The %s of job %s cannot be relayed between clusters by this queue daemon.\n", what,
                            job->id().c_str());
  return -2;
}

// The proxy operation `run` on a new proxy over `stream` in `mode`, with
// the operation's reference held around it.
template <class Run>
int withNewProxy(LmJob* job, VdStream& stream, const char* mode, string& message, const char* fn, Run run) {
  UserProxyProcess* proxy = new UserProxyProcess(&stream, mode, job, message);
  proxy->get_ref(fn);
  int rc = run(*proxy);
  proxy->rel_ref(fn);
  return rc;
}

int notAQueueJob(Job* job, string& message) {
  message += string::format("Job %s is not a queue daemon's job; its files cannot be staged.\n", job->id().c_str());
  return -2;
}

}  // namespace

int LmDaemon::sendClusterInputFiles(Job* job, VdStream& stream, string& message) {
  if (job->clusterInputFiles().count() == 0) return 0;
  LmJob* lm = dynamic_cast<LmJob*>(job);
  if (!lm) return notAQueueJob(job, message);
  return withNewProxy(lm, stream, "-r", message, kSendInputFn, [](UserProxyProcess& p) { return p.sendInputFiles(); });
}

int LmDaemon::sendClusterOutputFiles(Job* job, VdStream& stream, string& message) {
  if (job->clusterOutputFiles().count() == 0) return 0;
  LmJob* lm = dynamic_cast<LmJob*>(job);
  if (!lm) return notAQueueJob(job, message);
  int rc =
      withNewProxy(lm, stream, "-r", message, kSendOutputFn, [](UserProxyProcess& p) { return p.sendOutputFiles(); });
  if (rc == 0) {
    // The running copies are no longer the output's only copies: they go
    // with the job.
    lm->setStagingFlags(lm->stagingFlags() | STAGING_OUTPUT_COPIED);
    if (writeBackStagingFlags(lm) != 0) dprintfx(D_ALWAYS, "Cannot update job %s in JobQueue.\n", lm->id().c_str());
  }
  return rc;
}

int LmDaemon::startUserProxy(Job* job, VdStream&, string& message, UserProxyProcess** proxy, const string&) {
  *proxy = nullptr;
  return notYetRelayed(job, "job command file", message);
}

int LmDaemon::receiveClusterInputFiles(Job* job, UserProxyProcess* proxy, VdStream&, string& message) {
  if (job->clusterInputFiles().count() == 0) return 0;
  LmJob* lm = dynamic_cast<LmJob*>(job);
  if (!lm) return notAQueueJob(job, message);
  if (!proxy) {
    message +=
        string::format("The cluster input files of job %s have no user proxy to receive them.\n", job->id().c_str());
    return -2;
  }
  dprintfx(D_MUSTER, "(MUSTER) %s: copies of input files exist for the remote job.\n", kReceiveInputFn);
  // Kept after a failure: the files the proxy put in place before it go
  // with the job.
  if (!markInputCopies(lm, message)) return -2;
  return proxy->receiveInputFiles();
}

int LmDaemon::receiveClusterOutputFiles(Job* job, VdStream& stream, string& message) {
  if (job->clusterOutputFiles().count() == 0) return 0;
  LmJob* lm = dynamic_cast<LmJob*>(job);
  if (!lm) return notAQueueJob(job, message);
  return withNewProxy(lm, stream, "-w", message, kReceiveOutputFn,
                      [](UserProxyProcess& p) { return p.receiveOutputFiles(); });
}
