// The cluster user mapper: running the installation exit that maps a user
// of another cluster to a user of this one (userMapperProcess), and the
// credential a job from another cluster runs under (mapUserCredential).
#include "schedd/user_mapper.h"

#include <errno.h>
#include <signal.h>

#include <vector>

#include "schedd/installation_exit.h"
#include "schedd/lm_daemon.h"
#include "schedd/schedd_job.h"
#include "vdapi/base/text.h"
#include "vdapi/config/cluster_routing.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/proc/access_check.h"
#include "vdapi/queue/outbound_connection.h"

namespace {

int lookUp(Credential& c, const string& name) { return c.getCredentials(name); }

vd_schedd::CredentialLookup lookup_hook = lookUp;

// This cluster's name in the multicluster, "" without one.
string localCluster() {
  vd::MClusterRef m;
  return m.get() ? m.get()->name() : string();
}

// 3867-829 for `user` and `job`.
string* notLocalUser(const char* fn, const string& user, Job* job) {
  auto* text = new string();
  string id = job ? job->id() : string();
  dprintfToBuf(*text, 0x83, 56, 4, "%s3867-829 The mapped user name %s for job %s is not a valid user on cluster %s.\n",
               "", user.c_str(), id.c_str(), localCluster().c_str());
  dprintfx(D_ALWAYS, "(MUSTER) %s: %s", fn, text->c_str());
  return text;
}

}  // namespace

vd_schedd::CredentialLookup vd_schedd::setCredentialLookup(CredentialLookup lookup) {
  CredentialLookup old = lookup_hook;
  lookup_hook = lookup ? lookup : lookUp;
  return old;
}

string vd_schedd::userMapperPath() { return param("CLUSTER_USER_MAPPER"); }

int vd_schedd::userMapperTimeout() { return 2 * vd::streamTimeout(); }

int LmDaemon::userMapperProcess(string& user, string& cluster, string& mapped, string& message) {
  static const char* const kFn = "int LmDaemon::userMapperProcess(string&, string&, string&, string&)";
  string path = vd_schedd::userMapperPath();
  if (vd_schedd::exitAccessible(path) != 0) {
    int e = errno;
    char text[128];
    vd_linux_strerror_r(e, text, sizeof text);
    dprintfToBuf(message, 0x82, 56, 1, "%s3867-826 The Schedd cannot access the %s installation exit %s. errno=%d [%s].\n",
                 "", "cluster_user_mapper", path.c_str(), e, text);
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kFn, message.c_str());
    return -1;
  }
  dprintfx(D_MUSTER, "(MUSTER) userMapperProcess: Invoking user mapper installation exit: %s \n", path.c_str());
  vd_schedd::ExitRun run = vd_schedd::runInstallationExit(path, {user.c_str(), cluster.c_str(), "1"},
                                                         "Cluster User Mapper", vd_schedd::userMapperTimeout());
  if (run.start_error != 0) {
    char text[128];
    vd_linux_strerror_r(run.start_error, text, sizeof text);
    dprintfx(D_ALWAYS, "(MUSTER) %s: Process::open failed to spawn %s, errno=%d [%s].\n", kFn, path.c_str(),
             run.start_error, text);
    dprintfToBuf(message, 0x82, 56, 5,
                 "%s3867-830 User mapping was requested for user name %s on cluster %s, but an error occurred invoking "
                 "the user mapper installation exit.\n",
                 "", user.c_str(), cluster.c_str());
    return -1;
  }
  // A killed exit's partial answer never chooses the identity: a signal,
  // or the time bound, is a failure as a negative exit code is.
  bool killed = run.timed_out || run.termsig != 0;
  int code = vd_schedd::exitFailureCode(run);
  int result = 0;
  if (run.answered && !killed) {
    mapped = run.answer;
    dprintfx(D_MUSTER, "(MUSTER) userMapperProcess: User mapper exit mapped user name %s from cluster %s to user name %s.\n",
             user.c_str(), cluster.c_str(), mapped.c_str());
  } else if (!run.answered && !killed) {
    dprintfToBuf(message, 0x82, 56, 6,
                 "%s3867-831 The Schedd did not receive the mapped user name from the user mapper program %s.\n", "",
                 path.c_str());
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kFn, message.c_str());
    result = -1;
  }
  dprintfx(D_MUSTER, "(MUSTER) User Mapper program %s completed, termsig = %d, coredump = %d, retcode = %d\n",
           path.c_str(), run.termsig, run.coredump, run.retcode);
  if (run.timed_out) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: the user mapper %s did not end within %d seconds and was killed.\n", kFn,
             path.c_str(), vd_schedd::userMapperTimeout());
  }
  if (result == 0 && code < 0) {
    dprintfToBuf(message, 0x82, 56, 7, "%s3867-832 The user mapper program %s failed with rc = %d.\n", "",
                 path.c_str(), code);
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kFn, message.c_str());
    mapped = "";
    result = -1;
  }
  return result;
}

string* LmDaemon::mapUserCredential(ScheddJob* scheddJob, int result, string mapped, string message) {
  static const char* const kFn = "string* LmDaemon::mapUserCredential(ScheddJob*, int, string, string)";
  LmJob* job = scheddJob ? scheddJob->job() : nullptr;
  if (!job) return new string("mapUserCredential: no job.\n");
  Credential* submitting = job->submittingCredential();
  if (vd_schedd::userMapperPath().empty()) {
    // Security: without a mapper the job keeps the identity it came with
    // only when this host has that user with the same ids, and never as
    // root.
    string why;
    if (!submitting || submitting->uid() == 0 || submitting->authorized(why) != 0) {
      return notLocalUser(kFn, submitting ? submitting->userName() : string(), job);
    }
    job->setCredential(submitting);
    submitting->resetHomeDir();
    return nullptr;
  }
  if (result != 0) return new string(message);
  dprintfx(D_MUSTER, "(MUSTER) %s: mapped user name is %s, message is %s, rc = %d\n", kFn, mapped.c_str(),
           message.c_str(), 0);
  auto* credential = new Credential();
  credential->get_ref(kFn);
  // A failed lookup is no user either: an unfilled credential never runs
  // a job. Nor does a mapping onto root.
  int found = lookup_hook(*credential, mapped);
  if (found != 0 || credential->uid() == 0) {
    credential->rel_ref(kFn);
    return notLocalUser(kFn, mapped, job);
  }
  job->setCredential(credential);
  credential->rel_ref(kFn);
  return nullptr;
}
