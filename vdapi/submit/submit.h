// Submitting a job command file: the library's half of vdsubmit.
#ifndef VDAPI_SUBMIT_SUBMIT_H
#define VDAPI_SUBMIT_SUBMIT_H

class Job;
class VdError;

// What a successful submission hands back: it owns the submitted job,
// which it frees when deleted.
class JobManagement {
 public:
  explicit JobManagement(Job* job) : job_(job) {}
  ~JobManagement();
  JobManagement(const JobManagement&) = delete;
  JobManagement& operator=(const JobManagement&) = delete;
  Job* job() const { return job_; }

 private:
  Job* job_;
};

// Submits the job command file `file`: reads it into a job, gives the job
// its owner (the real user), umask, submit host and directory and the
// cluster that VD_CLUSTER_LIST asks for, then has this machine's schedd
// (or one the local master names) number it and take it with its
// executables and the command file.
//
// `monitorProgram`, `monitorArg` and `reserved` must be null (no monitor
// program runs on this platform); `version` is the caller's interface
// version (10). `fromSubmitCommand` non-zero allows "any" in
// VD_CLUSTER_LIST (vdsubmit passes 1).
//
// Returns 0 with *jobMgmt and *job set (the job belongs to *jobMgmt);
// otherwise a negative code (vd::SubmitResult) with both null. *err may be
// set either way (the caller deletes it).
int vd_submit_xtnd(const char* file, JobManagement** jobMgmt, Job** job, const char* monitorProgram,
                   const char* monitorArg, int version, const char* reserved, VdError** err, int fromSubmitCommand);

namespace vd {

// The umask text of a step: nine characters for the permission bits from
// owner read to other execute, the letter R, W or X where `mask` has the
// bit, "-" where it does not.
void umaskText(unsigned int mask, char text[10]);

// What vd_submit_xtnd adds to a parsed job before it is sent (see above).
// 0, or -1 with *err set.
int prepareJob(Job& job, int fromSubmitCommand, VdError** err);

}  // namespace vd

#endif
