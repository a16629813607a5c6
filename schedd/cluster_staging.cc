// Cluster file staging within this cluster: a job's cluster input files
// are copied to their running names while its submitter waits, its output
// files are copied back when its steps have ended, and the staged copies
// go when its spool is cleared. Every file is touched by the user proxy as
// the job's owner (docs/user-proxy.md); the staging flags record which
// copies exist.
#include <cstring>

#include "schedd/lm_daemon.h"
#include "schedd/user_proxy_process.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/cluster_file.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/store/job_queue.h"

namespace {

constexpr const char* kInputFn = "int LmDaemon::copyLocalClusterInputFiles(Job*, UserProxyProcess*, string&)";
constexpr const char* kOutputFn = "int LmDaemon::copyLocalClusterOutputFiles(Job*, string&)";
constexpr const char* kDeleteFn = "int LmDaemon::deleteClusterFiles(Job*)";

bool usablePath(const string& path) {
  const char* p = path.c_str();
  return p[0] == '/' && strlen(p) == static_cast<size_t>(path.length()) && !strchr(p, '\n');
}

}  // namespace

bool LmDaemon::clusterFileNamesUsable(Job* job, string& why) {
  struct Kind {
    const char* keyword;
    UiList<ClusterFile>* files;
  } kinds[] = {{"cluster_input_file", &job->clusterInputFiles()}, {"cluster_output_file", &job->clusterOutputFiles()}};
  for (Kind& k : kinds) {
    UiLink<ClusterFile>* cursor = nullptr;
    while (ClusterFile* f = k.files->next(cursor)) {
      if (usablePath(f->localPath()) && usablePath(f->remotePath())) continue;
      why += string::format("The %s pair \"%s, %s\" of job %s is refused: both names must be absolute paths without "
                            "a line break.\n",
                            k.keyword, f->localPath().c_str(), f->remotePath().c_str(), job->id().c_str());
      return false;
    }
  }
  return true;
}

int LmDaemon::writeBackStagingFlags(Job* job) {
  LmJob* lm = dynamic_cast<LmJob*>(job);
  if (!lm || !(lm->stagingFlags() & STAGING_WRITE_BACK)) return 0;
  int rc = door_.withJobQueue("int LmDaemon::writeBackStagingFlags(Job*)",
                              [&](JobQueue& q) { return q.update(*lm); });
  return rc < 0 ? -1 : 0;
}

bool LmDaemon::markInputCopies(LmJob* lm, string& error) {
  // Set before any file moves, so that copies made before a failure go
  // with the job.
  lm->setStagingFlags(lm->stagingFlags() | STAGING_INPUT_COPIED);
  if (writeBackStagingFlags(lm) == 0) return true;
  string text;
  dprintfToBuf(text, D_ALWAYS | D_NOHEADER, "Cannot update job %s in JobQueue.\n", lm->id().c_str());
  error += text;
  lm->setStagingFlags(lm->stagingFlags() & ~static_cast<long long>(STAGING_INPUT_COPIED));
  return false;
}

int LmDaemon::copyLocalClusterInputFiles(Job* job, UserProxyProcess* proxy, string& error) {
  LmJob* lm = dynamic_cast<LmJob*>(job);
  if (!lm || lm->clusterInputFiles().count() == 0) return 0;
  dprintfx(D_MUSTER, "(MUSTER) %s: copies of input files exist for the local job.\n", kInputFn);
  if (!markInputCopies(lm, error)) return -2;
  UserProxyProcess* used = proxy ? proxy : new UserProxyProcess("-rw", lm, error);
  used->get_ref(kInputFn);
  // The given proxy's child runs already (the re-parse's); a new one starts.
  int rc = used->copyInputFiles(proxy ? 0 : 1);
  // An acknowledged failure means the proxy removed what it had copied:
  // the running names now hold only what was there before, the owner's
  // own files, which the spool's clearing must not delete. Only a run cut
  // short after the lists went may have left copies behind.
  if (rc != 0 && !used->filesMayHaveMoved()) {
    lm->setStagingFlags(lm->stagingFlags() & ~static_cast<long long>(STAGING_INPUT_COPIED));
    if (writeBackStagingFlags(lm) != 0) {
      dprintfx(D_ALWAYS, "Cannot update job %s in JobQueue.\n", lm->id().c_str());
    }
  }
  used->rel_ref(kInputFn);
  return rc;
}

int LmDaemon::copyLocalClusterOutputFiles(Job* job, string& text) {
  LmJob* lm = dynamic_cast<LmJob*>(job);
  if (!lm || lm->clusterOutputFiles().count() == 0) return 0;
  // Copied back before a restart: the sources are gone by now, and a
  // second copy would only report a failure that did not happen.
  if (lm->stagingFlags() & STAGING_OUTPUT_COPIED) return 0;
  UserProxyProcess* proxy = new UserProxyProcess("-rw", lm, text);
  proxy->get_ref(kOutputFn);
  int rc = proxy->copyOutputFiles();
  proxy->rel_ref(kOutputFn);
  if (rc == 0) {
    lm->setStagingFlags(lm->stagingFlags() | STAGING_OUTPUT_COPIED);
    if (writeBackStagingFlags(lm) != 0) dprintfx(D_ALWAYS, "Cannot update job %s in JobQueue.\n", lm->id().c_str());
  }
  return rc;
}

int LmDaemon::deleteClusterFiles(Job* job) {
  LmJob* lm = dynamic_cast<LmJob*>(job);
  if (!lm) return 0;
  long long flags = lm->stagingFlags();
  bool inputs = (flags & STAGING_INPUT_COPIED) && lm->clusterInputFiles().count() > 0;
  bool outputs = (flags & STAGING_OUTPUT_COPIED) && lm->clusterOutputFiles().count() > 0;
  if (!inputs && !outputs) return 0;
  string text;
  UserProxyProcess* proxy = new UserProxyProcess("-d", lm, text);
  proxy->get_ref(kDeleteFn);
  int rc = proxy->deleteFiles();
  proxy->rel_ref(kDeleteFn);
  if (rc != 0) dprintfx(D_ALWAYS, "%s: The staged copies of job %s: %s", kDeleteFn, lm->id().c_str(), text.c_str());
  // Not tried again: the job is leaving.
  lm->setStagingFlags(flags & ~static_cast<long long>(STAGING_INPUT_COPIED | STAGING_OUTPUT_COPIED));
  return rc;
}
