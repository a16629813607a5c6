// Cluster file staging between clusters: a job's cluster input files go to
// the cluster that runs it and its output files come back, each file read
// or written by the user proxy as the job's owner, relayed over the
// transaction stream of the conversation that carries the job.
#include "schedd/lm_daemon.h"
#include "schedd/user_proxy_process.h"
#include "vdapi/model/job.h"

namespace {

// Until the relays are in, every exchange of files between clusters fails
// as a refusal, never as a transport failure.
int notYetRelayed(Job* job, const char* what, string& message) {
  message += string::format("The %s of job %s cannot be relayed between clusters by this queue daemon.\n", what,
                            job->id().c_str());
  return -2;
}

}  // namespace

int LmDaemon::sendClusterInputFiles(Job* job, VdStream&, string& message) {
  return job->clusterInputFiles().count() == 0 ? 0 : notYetRelayed(job, "cluster input files", message);
}

int LmDaemon::sendClusterOutputFiles(Job* job, VdStream&, string& message) {
  return job->clusterOutputFiles().count() == 0 ? 0 : notYetRelayed(job, "cluster output files", message);
}

int LmDaemon::startUserProxy(Job* job, VdStream&, string& message, UserProxyProcess** proxy, const string&) {
  *proxy = nullptr;
  return notYetRelayed(job, "job command file", message);
}

int LmDaemon::receiveClusterInputFiles(Job* job, UserProxyProcess*, VdStream&, string& message) {
  return job->clusterInputFiles().count() == 0 ? 0 : notYetRelayed(job, "cluster input files", message);
}

int LmDaemon::receiveClusterOutputFiles(Job* job, VdStream&, string& message) {
  return job->clusterOutputFiles().count() == 0 ? 0 : notYetRelayed(job, "cluster output files", message);
}
