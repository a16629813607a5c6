// Cluster file staging between clusters: a job's cluster input files go to
// the cluster that runs it and its output files come back, each file read
// or written by the user proxy as the job's owner, relayed over the
// transaction stream of the conversation that carries the job.
#include "schedd/lm_daemon.h"
#include "schedd/user_proxy_process.h"
#include <cstring>

#include "schedd/spool_names.h"
#include "vdapi/config/program_names.h"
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

int LmDaemon::startUserProxy(Job* job, VdStream& stream, string& message, UserProxyProcess** proxy,
                             const string& mode) {
  return startUserProxy(job, &stream, message, proxy, mode);
}

int LmDaemon::startUserProxy(Job* job, VdStream* stream, string& message, UserProxyProcess** proxy,
                             const string& mode) {
  static const char kFn[] = "int LmDaemon::startUserProxy(Job*, VdStream&, string&, UserProxyProcess**, string&)";
  *proxy = nullptr;
  LmJob* lm = dynamic_cast<LmJob*>(job);
  if (!lm) return -2;
  // The submit directory is one word of the parse text: a blank or a line
  // break could not travel.
  const char* dir = lm->submitDir().c_str();
  if (strpbrk(dir, " \t\n") != nullptr) {
    string text;
    dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 51, "%s3867-876 The Schedd on %s cannot start the vduserproxy process.\n",
                 "", OfficialHostname.c_str());
    message += text;
    message += "the submit directory contains a blank\n";
    return -2;
  }
  bool files = lm->clusterInputFiles().count() > 0;
  string text = string::format("-p %s %d %s %d", dir, lm->number(), lm->scheddHost().c_str(), lm->stepCount());
  if (files) text += string(" ") + mode;
  auto* p = new UserProxyProcess(stream, text.c_str(), lm, message);
  p->get_ref(kFn);
  int rc = p->spawnChild();
  if (rc == 0) {
    string path = spool::commandFileName(spoolDir(), lm->queueKey());
    std::string copy = path.c_str();
    rc = p->mergeJobObjects(copy.data(), files ? 1 : 0);
  }
  *proxy = p;
  return rc;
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
