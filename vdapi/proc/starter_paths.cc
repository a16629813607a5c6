/*
 * Each path extends the one before it: the final path adds to the running path, which adds to the
 * folder, so a change of the folder moves both files.
 */
#include "vdapi/proc/starter_paths.h"

#include "vdapi/config/configuration.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"

const char* const StartdUnixDgramFileName = ".vandl_startd_dgram";

namespace vd {

string starterStepId(Job& job, Step& step) {
  const string& id = job.id();
  int dot = id.find('.');
  // A job id without a dot is used whole.
  string out = dot < 0 ? id : id.substr(0, dot);
  out.appendf(".%d.%d", job.number(), step.number());
  return out;
}

string starterStatusDir() {
  string dir = param("SPOOL");
  dir += "/starter_status";
  return dir;
}

string starterStatusPath(const string& stepId) {
  string path = starterStatusDir();
  path += "/";
  path += stepId;
  return path;
}

string starterFinalStatusPath(const string& stepId) {
  string path = starterStatusPath(stepId);
  path += ".final";
  return path;
}

}  // namespace vd
