// The notices to an interactive job's listener on its API host and port
// (command 29): JexEvent tells of a step's new state; APINotify carries a
// no-allocate step, and its end removes the step on the API host's
// machine and stops the job's heartbeat. Each sends the job id, the step
// id and the step, and is tried three times at most.
#ifndef SCHEDD_API_NOTICES_H
#define SCHEDD_API_NOTICES_H

#include "schedd/step_transactions.h"

class LmDaemon;
class ScheddJob;

class JexEventOutboundTransaction : public OutboundStepTransAction {
 public:
  // Holds a step reference and one on the step's job record.
  JexEventOutboundTransaction(ScheddStep* step, LmDaemon& daemon);
  ~JexEventOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempt) override;

 protected:
  // The job's API host ("unknown" without a job) and port (-1).
  string apiHost() const;
  int apiPort() const;

  LmDaemon* daemon_;
  ScheddJob* job_ = nullptr;
  vd::RetryLimit retry_{2};
};

class APINotifyOutboundTransaction : public JexEventOutboundTransaction {
 public:
  APINotifyOutboundTransaction(ScheddStep* step, LmDaemon& daemon);
  // At the first of the step's machines that is the queue's, the job is
  // marked as completing, its heartbeat stopped and the step removed
  // there, on a short thread of its own: the last release may come from a
  // thread holding the step lock. Nothing while the daemon shuts down.
  ~APINotifyOutboundTransaction() override;

 private:
  static void endBody(void* self);
};

#endif
