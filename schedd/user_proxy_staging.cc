// UserProxyProcess: the local staging of a job's cluster files: the copies
// in ("-rw"), the copies back ("-rw") and the deletion of the staged copies
// ("-d"), each one whole run of the proxy.
#include <cstring>

#include "schedd/user_proxy_process.h"
#include "vdapi/config/cluster_routing.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/cluster_file.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/net/vd_stream.h"

namespace {

// `sources` and `destinations` get the pairs of `files` whose two names
// differ: a file staged onto itself is never copied.
void differingPairs(UiList<ClusterFile>& files, bool localFirst, Vector<string>& sources,
                    Vector<string>& destinations) {
  UiLink<ClusterFile>* cursor = nullptr;
  while (ClusterFile* f = files.next(cursor)) {
    string& local = f->localPath();
    string& remote = f->remotePath();
    if (strcmp(local.c_str(), remote.c_str()) == 0) continue;
    sources.insert(localFirst ? local : remote);
    destinations.insert(localFirst ? remote : local);
  }
}

}  // namespace

bool UserProxyProcess::writeLists(Vector<string>& names, Vector<string>* more) {
  to_child_->encode();
  bool ok = names.route(*to_child_) && (!more || more->route(*to_child_)) && to_child_->endofrecord(1);
  if (ok) {
    lists_sent_ = true;
    return true;
  }
  string text;
  dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 54,
               "%s3867-879 The Schedd on %s cannot write lists of file names to the vduserproxy child process.\n", "",
               hostName());
  *error_text_ += text;
  // The child may have read a part of them.
  lists_sent_ = true;
  return false;
}

int UserProxyProcess::copyInputFiles(int start) {
  if (!job_ || job_->clusterInputFiles().count() == 0) return 0;
  Vector<string> sources(0, 5), destinations(0, 5);
  differingPairs(job_->clusterInputFiles(), true, sources, destinations);
  return copyLocalFiles(sources, destinations, start);
}

int UserProxyProcess::copyOutputFiles() {
  if (!job_ || job_->clusterOutputFiles().count() == 0) return 0;
  Vector<string> sources(0, 5), destinations(0, 5);
  differingPairs(job_->clusterOutputFiles(), false, sources, destinations);
  return copyLocalFiles(sources, destinations, 1);
}

int UserProxyProcess::deleteFiles() {
  if (!job_) return 0;
  long long flags = job_->stagingFlags();
  ClusterInfo* info = job_->clusterInfo();
  bool local = !info || isThisMyLocalCluster(info->submittingCluster());
  Vector<string> names(0, 5);
  struct Kind {
    long long bit;
    UiList<ClusterFile>* files;
  } kinds[] = {{STAGING_INPUT_COPIED, &job_->clusterInputFiles()},
               {STAGING_OUTPUT_COPIED, &job_->clusterOutputFiles()}};
  for (Kind& k : kinds) {
    if (!(flags & k.bit)) continue;
    UiLink<ClusterFile>* cursor = nullptr;
    while (ClusterFile* f = k.files->next(cursor)) {
      // A local job's file staged onto itself is the owner's only copy.
      if (local && strcmp(f->localPath().c_str(), f->remotePath().c_str()) == 0) continue;
      names.insert(f->remotePath());
    }
  }
  if (names.size() == 0) return 0;
  return deleteFiles(names);
}

int UserProxyProcess::copyLocalFiles(Vector<string>& sources, Vector<string>& destinations, int start) {
  static const char* const kFn = "int UserProxyProcess::copyLocalFiles(Vector<string>&, Vector<string>&, int)";
  int rc = 0;
  if (start) rc = spawnChild();
  if (rc == 0) {
    rc = doCopyLocalFiles(sources, destinations, start);
    childTermination();
  }
  if (rc == -2) logFailure(kFn);
  return rc;
}

int UserProxyProcess::doCopyLocalFiles(Vector<string>& sources, Vector<string>& destinations, int start) {
  if (start) {
    int rc = giveChildIdentity();
    if (rc != 0) return rc;
  }
  // Both lists in one record.
  if (!writeLists(sources, &destinations)) return -2;
  return receiveAck("copy") < 0 ? -2 : 0;
}

int UserProxyProcess::deleteFiles(Vector<string>& names) {
  static const char* const kFn = "int UserProxyProcess::deleteFiles(Vector<string>&)";
  int rc = spawnChild();
  if (rc == 0) {
    rc = doDeleteFiles(names);
    childTermination();
  }
  if (rc == -2) logFailure(kFn);
  return rc;
}

int UserProxyProcess::doDeleteFiles(Vector<string>& names) {
  int rc = giveChildIdentity();
  if (rc != 0) return rc;
  if (!writeLists(names, nullptr)) return -2;
  return receiveAck("delete") < 0 ? -2 : 0;
}
