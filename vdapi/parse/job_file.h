// Reading a job command file into a Job: the entry that submission uses.
#ifndef VDAPI_PARSE_JOB_FILE_H
#define VDAPI_PARSE_JOB_FILE_H

class Job;
class VdError;

namespace vd {

// Reads the job command file at `path` (native or NQS form) into a new
// job: its steps, with inheritance and value checks; macros are left for
// the queue daemon. 0 with *job set (the caller owns it); a negative value
// with *err set (the caller owns it) naming the file and line otherwise.
int parseJobFile(const char* path, Job** job, VdError** err);

}  // namespace vd

#endif
