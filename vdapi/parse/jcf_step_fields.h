// One step's keyword values put into a JobStep: each keyword's check and
// the field it fills, then the step's nodes, tasks and network
// requirements made from them.
#ifndef VDAPI_PARSE_JCF_STEP_FIELDS_H
#define VDAPI_PARSE_JCF_STEP_FIELDS_H

#include <map>
#include <set>
#include <string>
#include <vector>

#include "vdapi/parse/jcf_read.h"
#include "vdapi/parse/jcf_steps.h"

class JobStep;

namespace vd {

// The values one step was given: the last value of each keyword, the
// repeatable keywords in order, and which values came from the step
// before.
struct StepValues {
  std::map<int, JcfEntry> single;
  std::vector<JcfEntry> repeated;
  std::set<int> carried;
};

// Fills `step` (a new JobStep, not yet in the job) from `values`. The
// step's name is its step_name, or "" when it has none (the caller names
// it). `earlier` holds the names of the steps before it, for dependency.
VdError* fillStep(const char* path, const StepValues& values, int kind, const JcfSetting& setting, Job* job,
                  JobStep* step, const std::vector<std::string>& earlier, std::vector<std::string>* notes);

}  // namespace vd

#endif
