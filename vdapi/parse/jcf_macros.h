// The macros of job command file values, expanded once the job has its
// number: $(host) the queue daemon's host, $(jobid) the job number,
// $(stepid) the step number, $(user) and $(home) the owner's name and home
// directory, $(job_name), $(step_name). Names match without case; an
// unknown macro stays as written.
#ifndef VDAPI_PARSE_JCF_MACROS_H
#define VDAPI_PARSE_JCF_MACROS_H

#include <string>

#include "vdapi/base/vd_string.h"

class Job;

namespace vd {

struct MacroValues {
  std::string host;
  std::string jobid;
  std::string stepid;
  std::string user;
  std::string home;
  std::string jobName;
  std::string stepName;
};

// `text` with its macros replaced.
std::string expandMacros(const std::string& text, const MacroValues& values);

// Expands the macros of every step's files (input, output, error, initial
// directory, checkpoint file and directories) and of its tasks' executable
// and arguments. The owner is the job's credential, else the process's
// effective user.
void expandJobMacros(Job& job, int number, const string& host);

}  // namespace vd

#endif
