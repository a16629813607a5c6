// Reading a job command file into a Job: the entry that submission uses.
#ifndef VDAPI_PARSE_JOB_FILE_H
#define VDAPI_PARSE_JOB_FILE_H

#include <string>
#include <vector>

class Job;
class VdError;

namespace vd {

struct JcfSetting;

// Reads the job command file at `path` (native or NQS form) into a new
// job: its steps, with what carries over between them and the value
// checks (docs/job-command-file.md); macros are left for the queue
// daemon. The initial directory defaults to the current directory.
// Notes (a value taken other than written, keywords ignored) are printed
// through the default printer. 0 with *job set (the caller owns it); a
// negative value with *err set (the caller owns it) naming the file and
// line otherwise; *err is left alone on success.
int parseJobFile(const char* path, Job** job, VdError** err);

// The same with the notes handed back in *notes (in file order) instead
// of printed; null `notes` prints them.
int parseJobFile(const char* path, Job** job, VdError** err, std::vector<std::string>* notes);

// The same with the setting given (its commandFile is filled from `path`
// when empty) and the notes handed back instead of printed.
int parseJobFileWith(const char* path, const JcfSetting& setting, Job** job, VdError** err,
                     std::vector<std::string>* notes);

}  // namespace vd

#endif
