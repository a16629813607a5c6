// The queue daemon's reports to the central manager: a step's new state
// (the command code names it), with the step id and dispatch time taken
// when the report is made. They hold no step, are retried without limit
// and go in order on the negotiator queue. The hold request goes there
// too.
#ifndef SCHEDD_REPORT_TRANSACTIONS_H
#define SCHEDD_REPORT_TRANSACTIONS_H

#include "schedd/step_transactions.h"
#include "vdapi/base/vd_string.h"

class VdHoldParms;

class JobStatusOutboundTransaction : public OutboundStepTransAction {
 public:
  JobStatusOutboundTransaction(int command, const string& stepId, int dispatchTime);
  void do_command() override;
  // Always again; after a change of central manager on the new one's
  // negotiator queue (2).
  int reInit(int attempt) override;

  const string& reportedStepId() const { return step_id_; }
  int dispatchTime() const { return dispatch_time_; }

 protected:
  // The class's own prefix of its log lines.
  virtual const char* prefix() const { return "JobStatusOutTx"; }
  // What follows the dispatch time; true when written.
  virtual bool sendExtra() { return true; }

  string step_id_;
  int dispatch_time_;
  string target_;  // the central manager it was queued for
};

// 10: the step completed, with its completion code.
class CMCompletionOutboundTransaction : public JobStatusOutboundTransaction {
 public:
  CMCompletionOutboundTransaction(const string& stepId, int dispatchTime, int completion);
  int completion() const { return completion_; }

 protected:
  const char* prefix() const override { return "CMCompletionOutTx"; }
  bool sendExtra() override;

 private:
  int completion_;
};

// 11: the step was rejected, with the rejecting machine (may be empty).
class CMRejectOutboundTransaction : public JobStatusOutboundTransaction {
 public:
  CMRejectOutboundTransaction(const string& stepId, int dispatchTime, const string& machine);
  const string& rejectMachine() const { return machine_; }

 protected:
  const char* prefix() const override { return "CMRejectOutTx"; }
  bool sendExtra() override;

 private:
  string machine_;
};

// ScheddHold 40: a hold (or release) request for the negotiator, which it
// takes over. Limit 5.
class ScheddHoldOutboundTransaction : public OutboundTransAction {
 public:
  explicit ScheddHoldOutboundTransaction(VdHoldParms* parms);
  ~ScheddHoldOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempt) override;
  VdHoldParms* parms() const { return parms_; }

 private:
  // The step or job the log lines name.
  const char* firstId() const;

  VdHoldParms* parms_;
  vd::RetryLimit retry_{5};
};

#endif
