/*
 * Prints a job's cluster input files and then its output files, walking each list with a link
 * cursor.
 */
#include "vdapi/client/cluster_files_display.h"

#include "vdapi/log/dprintf.h"
#include "vdapi/model/cluster_file.h"
#include "vdapi/model/job.h"

void DisplayClusterFiles(Job* job) {
  if (job == nullptr) return;
  UiLink<ClusterFile>* c = nullptr;
  while (ClusterFile* f = job->clusterInputFiles().next(c)) {
    dprintfx(0x83, 14, 708, " Cluster Input File: %1$s %2$s\n", f->localPath().c_str(), f->remotePath().c_str());
  }
  // The cursor belongs to the input list; null starts the output list at its beginning.
  c = nullptr;
  while (ClusterFile* f = job->clusterOutputFiles().next(c)) {
    dprintfx(0x83, 14, 709, "Cluster Output File: %1$s %2$s\n", f->localPath().c_str(), f->remotePath().c_str());
  }
}
