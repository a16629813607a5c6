// The lines the reports give one machine that more than one check or pass
// writes: each text is built here only. `name` is the machine's name.
#ifndef COMMANDS_ANALYSIS_MACHINE_LINES_H
#define COMMANDS_ANALYSIS_MACHINE_LINES_H

#include <string>

std::string lineEnforcedLimit(const std::string& name);
std::string lineRequirementsFalse(const std::string& name);
std::string lineStartFalse(const std::string& name);
std::string lineStartClassFalse(const std::string& name, const std::string& job_class);
// A not-shared step runs there; under the gang scheduler one the class
// may not preempt.
std::string lineNotSharedRunning(bool gang, const std::string& name);
// The step is not shared and another step runs there.
std::string lineActiveAfterPreemption(bool gang, const std::string& name);
std::string lineExecDirectory(const std::string& name, long long free_kb, long long exec_kb);
std::string lineImageSize(const std::string& name, long long image_kb);
std::string lineSwitchRequirement(const std::string& name, int fabric);

#endif
