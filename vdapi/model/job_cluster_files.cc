// Job::resolveRemoteClusterFiles: the cluster files of a job received from
// another cluster, made whole on the running side.
#include "vdapi/model/cluster_file.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step_list.h"

namespace {

// Puts exactly one slash between the parts: "/home/u" and "in.dat" give "/home/u/in.dat", and "/"
// gives "/in.dat". Empty and absolute paths come back unchanged.
string under(const string& dir, const string& path) {
  if (path.length() == 0 || path.c_str()[0] == '/') return path;
  string whole = dir;
  if (whole.length() == 0 || whole.c_str()[whole.length() - 1] != '/') whole += "/";
  whole += path;
  return whole;
}

}  // namespace

int Job::resolveRemoteClusterFiles() {
  UiList<ClusterFile>* lists[] = {&cluster_input_files_, &cluster_output_files_};
  string runDir = submit_dir_;
  UiLink<JobStep>* sc = nullptr;
  if (JobStep* first = step_list_->first(sc)) {
    // An empty initial directory leaves the submit directory in force.
    if (first->stepVars().initialDir().length() > 0) runDir = first->stepVars().initialDir();
  }
  for (UiList<ClusterFile>* files : lists) {
    UiLink<ClusterFile>* c = nullptr;
    while (ClusterFile* f = files->next(c)) {
      f->localPath() = under(submit_dir_, f->localPath());
      // Relies on the line above having run: an empty running path copies the submitting path
      // after it was made whole.
      f->remotePath() = f->remotePath().length() == 0 ? f->localPath() : under(runDir, f->remotePath());
    }
  }
  return 0;
}
