// From keyword entries to the job's steps: steps closed by queue, what
// carries over from one step to the next, number = N, the job-wide
// keywords, and each keyword's value check and field.
//
// Carried over to the next step until set again (the values the Job
// Builder itself carries from step to step): notification, checkpoint,
// restart, restart_from_ckpt, restart_on_same_nodes, job_type. Every other
// keyword applies to the step it is written in only. job_name and
// cluster_list are job-wide and count only before the first queue.
#ifndef VDAPI_PARSE_JCF_STEPS_H
#define VDAPI_PARSE_JCF_STEPS_H

#include <ctime>
#include <string>
#include <vector>

#include "vdapi/log/vd_error.h"
#include "vdapi/parse/jcf_read.h"

class Job;

namespace vd {

// The most steps one job may have (number = N included).
constexpr int kMaxJobSteps = 4096;

struct JcfSetting {
  // The initial directory of steps without initialdir, and the base of
  // relative initial directories.
  std::string submitDir;
  // The job command file as an absolute path: the executable of steps
  // without executable.
  std::string commandFile;
  // The submitting environment, for COPY_ALL and $NAME (null: empty).
  char** environ = nullptr;
  // "Now", for start dates without a date.
  time_t now = 0;
};

// Builds the steps of `job` (which has none yet) from `entries` of a file
// of `kind`. Null on success, with what was taken other than written (and
// what was ignored) appended to `notes`; else the first error.
VdError* assembleJob(const char* path, const std::vector<JcfEntry>& entries, int kind, const JcfSetting& setting,
                     Job* job, std::vector<std::string>* notes);

// Whether a keyword's value carries over to the next step.
bool carriesOver(int code);

}  // namespace vd

#endif
