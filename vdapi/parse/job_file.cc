#include "vdapi/parse/job_file.h"

#include "vdapi/log/vd_error.h"

namespace vd {

int parseJobFile(const char* path, Job** job, VdError** err) {
  *job = nullptr;
  if (err) *err = new VdError(1, 0, "%s: job command files cannot be read yet.\n", path);
  return -1;
}

}  // namespace vd
