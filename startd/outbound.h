// The machine daemon's outbound transactions.
//
// To a queue daemon (SCHEDD_STATUS_PORT, on one of its report queues, the
// same for every report of a step, so each step's reports keep their order): JobStatus 63, AcctUpdate 60 and
// CkptUpdate 93, each an outbox entry of the step store sent as it was
// committed. They retry without limit: a failed connection counts a failed
// attempt for every pending transaction, and a limit would lose reports
// during an outage of the queue daemon. The answer goes to the step
// manager, which takes the entry out of the outbox.
//
// To a starter, at the socket its own child listens on: the step orders
// 64, 89, 95 and 96 (the header alone, nothing read back) and the
// checkpoint order 94, each tried at most three times after the first.
#ifndef STARTD_OUTBOUND_H
#define STARTD_OUTBOUND_H

#include <string>
#include <vector>

#include "startd/step_row.h"
#include "vdapi/framework/trans_action.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/queue/ckpt_transactions.h"
#include "vdapi/queue/retry_limit.h"

namespace startd {

class StepManager;

class ReportTransaction : public OutboundTransAction {
 public:
  ReportTransaction(StepManager& manager, const OutboxEntry& entry);
  void do_command() override;
  // 1 while the entry is still wanted; 0 once the manager dropped it.
  int reInit(int attempt) override;
  const OutboxEntry& entry() const { return entry_; }

 private:
  StepManager& manager_;
  OutboxEntry entry_;
};

// 64, 89, 95, 96 and 78: the header and the end of the record.
class StarterOrderTransaction : public OutboundTransAction {
 public:
  explicit StarterOrderTransaction(int command);
  void do_command() override;
  int reInit(int attempt) override;

 private:
  vd::RetryLimit retry_{3};
};

// JobStepCmd 128: the step's Job (encoded under 0x45000080) to a
// prestarted starter, answered 1. Never retried: the starter may have
// taken the job before the answer was lost, and it refuses a second one,
// so a failure hands the step to the -s path after that starter is gone.
class JobStepCmdTransaction : public OutboundTransAction {
 public:
  JobStepCmdTransaction(StepManager& manager, const std::string& stepId, std::vector<char> job);
  void do_command() override;
  int reInit(int attempt) override;

 private:
  StepManager& manager_;
  std::string step_id_;
  std::vector<char> job_;
  bool settled_ = false;
};

// The checkpoint order as relayed to a starter; when it cannot be
// delivered the queue daemon still gets its answer, a start-failure
// record (event 4), so that its checkpoint marks do not stay set.
class RelayedCkptOrder : public CkptParms {
 public:
  RelayedCkptOrder(StepManager& manager, const std::string& scheddHost) : manager_(manager), host_(scheddHost) {}
  void ckptOrderFailure() override;

 private:
  StepManager& manager_;
  std::string host_;
};

// SendJobObject 115 to a queue daemon (its SCHEDD_STREAM_PORT): the Job
// of a step whose starter ended while this daemon was down, for its
// recovery starter. The step id goes out; int 1 (known) or 0 comes back,
// then the Job under 0x24000003 (this machine's part); int 1 ends it. The
// Job, or null when the queue daemon does not know the step or cannot be
// reached after three retries, goes to the manager.
class JobFetchTransaction : public OutboundTransAction {
 public:
  JobFetchTransaction(StepManager& manager, const std::string& stepId);
  void do_command() override;
  int reInit(int attempt) override;
  // Settles it without the queue daemon (it could not be queued).
  void giveUp();

 private:
  StepManager& manager_;
  std::string step_id_;
  bool settled_ = false;
  vd::RetryLimit retry_{3};
};

// To the central manager (queueCollector): StartdUpdate 170, this
// machine's record as bytes encoded under 0x430000AA, and StartdShutdown
// 171, the machine's name. Never retried: the next update replaces a lost
// one, and a lost 171 is the collector's time-out.
class CollectorNotice : public OutboundTransAction {
 public:
  // 170 with the encoded record.
  explicit CollectorNotice(std::vector<char> record);
  // 171 for machine `name`.
  explicit CollectorNotice(const std::string& name);
  void do_command() override;
  int reInit(int) override { return 0; }

 private:
  std::vector<char> record_;
  std::string name_;
};

// To the local master (queueStreamMaster): CMtimeout 66 with the central
// manager's name, retried without limit (the master decides the
// failover); DisableSavelog 121, the header alone, a few retries.
class MasterNotice : public OutboundTransAction {
 public:
  // 66 naming `centralManager`.
  explicit MasterNotice(const std::string& centralManager);
  // 121.
  MasterNotice();
  void do_command() override;
  int reInit(int attempt) override;

 private:
  std::string name_;
  vd::RetryLimit retry_{3};
};

// JobLimit 78 to a starter: the type and the limit (kind, soft, hard as
// 64-bit). Three retries.
class JobLimitTransaction : public OutboundTransAction {
 public:
  JobLimitTransaction(int type, int kind, long long soft, long long hard);
  void do_command() override;
  int reInit(int attempt) override;

 private:
  int type_;
  int kind_;
  long long soft_;
  long long hard_;
  vd::RetryLimit retry_{3};
};

}  // namespace startd

#endif
