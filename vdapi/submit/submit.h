// Submitting a job command file: the library's half of vdsubmit.
#ifndef VDAPI_SUBMIT_SUBMIT_H
#define VDAPI_SUBMIT_SUBMIT_H

#include "vdapi/base/vd_string.h"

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
// cluster that VD_CLUSTER_LIST asks for and the defaults of the values the
// file left out (vd::prepareJob), then has this machine's schedd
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

// What vd_submit_xtnd adds to a parsed job before it is sent (see above):
// the owner's credential, the umask, the submit host and directory, the
// queue time, the cluster request, then setJobDefaults, and last the
// class and group check of vdparseV (3861-718). `commandFile` names the
// job command file read (the standard input copy for "-"); null leaves
// the job name as parsed. 0, or -1 with *err set.
int prepareJob(Job& job, int fromSubmitCommand, VdError** err, const char* commandFile = nullptr);

// The values a command file may leave out, given where it does: the job
// name the base name of `commandFile` (when not null), and on every step
// the class userDefaultClass(user), the shell `loginShell` and the notify
// user "user@submit host". Needs the submit host set.
void setJobDefaults(Job& job, const char* commandFile, const string& user, const string& loginShell);

// The first word of `default_class` in the user stanza of `user`, else in
// the "default" user stanza; "" when neither names one or there is no
// configuration.
string userDefaultClass(const string& user);

// vd_submit_xtnd as a caller other than vdsubmit, for a reservation: every
// step's requested reservation id is set to `requested` ("MAKERES") before
// the job goes out, so the central manager starts none of its steps until
// they are bound to the reservation or unbound. The same preparation and
// queue daemon choice as vd_submit_xtnd; results as there.
int submitForReservation(const char* file, const char* requested, JobManagement** jobMgmt, Job** job,
                         VdError** err);

}  // namespace vd

#endif
