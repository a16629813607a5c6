#pragma once
// Reads a job command file the same way on every machine: the submitting
// environment is HOME alone and "now" is fixed, so the job that comes out
// depends on the file only.

#include <string>
#include <vector>
#include "vdapi/log/vd_error.h"
#include "vdapi/model/job.h"
#include "vdapi/parse/jcf_steps.h"
#include "vdapi/parse/job_file.h"

namespace vd_test {

inline constexpr time_t kFixedSubmitTime = 1700000000;

// vd::parseJobFileWith with that setting; `home` is the submitter's HOME.
inline int parseFixedJobFile(const char* path, const std::string& submitDir, const std::string& home, Job** job,
                             VdError** err, std::vector<std::string>* notes) {
  std::string homeEntry = "HOME=" + home;
  char* env[] = {homeEntry.data(), nullptr};
  vd::JcfSetting setting;
  setting.submitDir = submitDir;
  setting.environ = env;
  setting.now = kFixedSubmitTime;
  return vd::parseJobFileWith(path, setting, job, err, notes);
}

}  // namespace vd_test
