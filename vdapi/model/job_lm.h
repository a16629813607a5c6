// The queue daemon's job: LmJobStructure adds the cluster-file staging
// flags (22022), which are written only to the job queue record and read
// only from it, so no peer ever sees or sets them. LmJob is the class the
// queue daemon (and the job queue converter) installs as Job::_allocFcn.
#ifndef VDAPI_MODEL_JOB_LM_H
#define VDAPI_MODEL_JOB_LM_H

#include "vdapi/model/job.h"

// Bits of the staging flags.
enum StagingFlag : unsigned long long {
  STAGING_WRITE_BACK = 0x1ull,    // write the record back at once
  STAGING_INPUT_COPIED = 0x2ull,  // cluster input files copied
  STAGING_OUTPUT_COPIED = 0x4ull, // cluster output files copied
};

class LmJobStructure : public Job {
 public:
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  long long stagingFlags() const { return staging_flags_; }
  void setStagingFlags(long long flags) { staging_flags_ = flags; }

 private:
  long long staging_flags_ = 0;
};

class LmJob : public LmJobStructure {
 public:
  // A new LmJob, staging flags 0; the caller owns it. The queue daemon's
  // job factory.
  static Job* createLmJob() { return new LmJob(); }

  // 1 when some step asks for mail beyond errors (its notification is
  // neither error nor never), 0 otherwise and for a job without steps.
  int jobNotification();
};

#endif
