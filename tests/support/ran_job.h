// Jobs for the tests of the output return: a job that another cluster sent
// here and that ran here, its steps final, stored in a queue daemon's job
// queue before the daemon starts, so that its start-up ends the job again;
// and the mail program that files each mail a daemon delivers.
#ifndef TESTS_SUPPORT_RAN_JOB_H
#define TESTS_SUPPORT_RAN_JOB_H

#include <string>

namespace vd_test {

struct RanJob {
  std::string host;             // the queue daemon that numbered it
  int number = 5;
  std::string holder;           // the queue daemon that ran it ("": the host)
  std::string submitted_in;     // its submitting cluster
  std::string ran_in;           // the cluster it was sent to
  std::string submit_host;
  // One cluster output file: its submitting and its running name.
  std::string home_name, running_name;
  // The step's state (Completed; 0 is Idle: a job still to run here).
  int step_state = 8;
  // When set, a receipt for this transfer token is stored with the job:
  // the job was taken over from `sender`.
  std::string receipt_token, sender;
};

// Stores `job` in the job queue of `spool` (made when missing): owner
// vdtest2 (test user 1), submitted by vdtest1 (test user 0), one step
// in `job.step_state`. A failure is a test failure.
void storeRanJob(const std::string& spool, const RanJob& job);

// Writes the mail program `script` (mode 0755): each mail it is given is
// appended to <folder>/<addressee> (the name before any "@"), followed by
// a blank line. `folder` is made, mode 0777.
void writeMailCapture(const std::string& script, const std::string& folder);

}  // namespace vd_test

#endif
