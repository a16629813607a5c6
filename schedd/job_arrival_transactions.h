// The transactions of a job's arrival: GetJobid 30 numbers a job for its
// submitter, JobArrived 34 carries the job (LmDaemon::jobArrivedFromSubmit
// answers on the stream), and JobArrived 7 tells the central manager of a
// new job once its files are in place.
#ifndef SCHEDD_JOB_ARRIVAL_TRANSACTIONS_H
#define SCHEDD_JOB_ARRIVAL_TRANSACTIONS_H

#include "schedd/schedd_commands.h"
#include "vdapi/framework/trans_action.h"

class ScheddJob;

// Answers the daemon's host and the next job number, or "Drained" and -1
// while the daemon is drained or draining (no number is used then). The
// status stays 1, so the JobArrived that follows comes on the same
// connection.
class GetJobidInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override { return scheddCommandFilter(30, *this); }
  void do_command() override;
};

class JobArrivedInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override { return scheddCommandFilter(34, *this); }
  void do_command() override;
};

// The job under the central manager's route word, the ending integer, one
// answer of any value. Five retries after the first attempt; a job whose
// notice gave up reaches the central manager at its next resynchronisation.
class JobArrivedOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kRetryLimit = 5;

  // Takes a job reference on `job`, released with the transaction.
  JobArrivedOutboundTransaction(int command, ScheddJob* job);
  ~JobArrivedOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempt) override;

 private:
  ScheddJob* job_;
  int attempts_ = 0;
};

#endif
