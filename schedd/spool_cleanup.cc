// The spool clean-up of start-up: files of jobs that are no longer queued
// go. Only names of the spool's own forms are touched (spool_names.h);
// the store's files and anything else beginning with "job" stay, among
// them a converter's backup of an old queue (job_queue_in.*).
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <set>

#include "schedd/lm_daemon.h"
#include "schedd/spool_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/job.h"

int LmDaemon::removeJobFilesFromSpool() {
  static const char* const kFn = "int LmDaemon::removeJobFilesFromSpool()";
  std::set<int> keys;
  UiLink<Job>* cursor = nullptr;
  for (Job* j = startup_jobs_.next(cursor); j; j = startup_jobs_.next(cursor)) keys.insert(j->queueKey());

  DIR* dir = opendir(spool_.c_str());
  if (!dir) {
    dprintfx(D_ALWAYS, "%s: Cannot read the spool directory %s: %s\n", kFn, spool_.c_str(), strerror(errno));
    return -1;
  }
  int seen = 0;
  while (struct dirent* e = readdir(dir)) {
    const char* base = e->d_name;
    if (strncmp(base, "job", 3) != 0) continue;
    seen++;
    dprintfx(D_FULLDEBUG, "%s: Processing file %s \n", kFn, base);
    spool::SpoolName name;
    if (!spool::parse(base, &name)) {
      dprintfx(D_FULLDEBUG, "%s: %s is not a job file; kept.\n", kFn, base);
      continue;
    }
    // A file still being received has no receipt left after a restart.
    if (name.receiving || keys.count(name.key) == 0) {
      string path = spool_ + "/" + base;
      dprintfx(D_FULLDEBUG, "%s: Found job file that isn't owned by a current job, removing file %s.\n", kFn,
               path.c_str());
      remove(path.c_str());
    }
  }
  closedir(dir);
  if (seen == 0) {
    dprintfx(D_FULLDEBUG | D_MUSTER, "%s: No job files were found in the %s directory.\n", kFn, spool_.c_str());
  }
  return 0;
}
