// The submitting side of a job's arrival at a queue daemon
// (docs/submission.md): GetJobid numbers the job, JobArrived carries it,
// its executables and its job command file, and the queue daemon answers.
#ifndef VDAPI_SUBMIT_JOB_ARRIVAL_H
#define VDAPI_SUBMIT_JOB_ARRIVAL_H

#include <vector>

#include "vdapi/base/vd_string.h"

class FileDesc;
class Job;
class VdError;

namespace vd {

class OutboundConnection;

// What travels after the job: one open file per entry of the job's list
// of executables, in that order, and the job command file. Not owned.
struct SubmitFiles {
  std::vector<FileDesc*> executables;
  FileDesc* commandFile = nullptr;
  string commandFilePath;
};

// Results of the exchange.
enum SubmitResult {
  kSubmitted = 0,
  kSubmitBadInput = -1,   // the job or its files cannot be submitted
  kSubmitNoSchedd = -2,   // no queue daemon gave the job a number
  kSubmitRefused = -3,    // not queued: refused, or broken off before the last file went out
  kSubmitUnknown = -4,    // the answer was lost once the job was complete: it may be queued
};

// The job numbers GetJobid answers in place of a number: the host text
// "Drained" with kJobidDrained while the daemon is drained or draining;
// its own host with kJobidDiskFull when its disk is too full to record
// the next block of numbers, and with kJobidNotRecorded when its job queue
// cannot be written for another reason (its log names the errno).
constexpr int kJobidDrained = -1;
constexpr int kJobidDiskFull = -2;
constexpr int kJobidNotRecorded = -3;

// GetJobid (30) on `c`: *host and *number from the answer. kSubmitted, or
// kSubmitNoSchedd with *err set (no answer, or no number: drained, the
// disk full, the job queue not writable).
int requestJobid(OutboundConnection& c, const char* where, string* host, int* number, VdError** err);

// JobArrived (34) on `c` for `job`, numbered already, with `files`.
// kSubmitted once the queue daemon acknowledged the files; otherwise
// kSubmitRefused or kSubmitUnknown with *err set.
int sendArrivingJob(OutboundConnection& c, const char* where, Job& job, const SubmitFiles& files, VdError** err);

// Both on one new connection to `host`:`port`: numbers the job (its
// queue daemon host, number and step ids) and sends it. The results of
// the two calls; kSubmitNoSchedd also when no connection could be made.
int submitToSchedd(const char* host, int port, Job& job, const SubmitFiles& files, VdError** err);

// Gives every step of `job` its number (its place in the list) and its id
// (queue daemon host, job number, step number).
void numberSteps(Job& job);

}  // namespace vd

#endif
