/*
 * Carries the machine daemon's outgoing messages to queue daemons, starters, the central manager
 * and the local master. A constructor fixes the command and the route kinds, do_command writes one
 * record and reads an answer where the command has one, and reInit tells whether to try again (1)
 * or to end (0). A failed exchange sets status_ to 0. Where the step manager waits for a result it
 * is called from here, so it must outlive the transactions that hold a reference to it. Bodies are
 * sent from bytes the transaction owns.
 */
#include "startd/outbound.h"

#include "startd/step_manager.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/types.h"
#include "vdapi/net/vd_stream.h"

namespace startd {

ReportTransaction::ReportTransaction(StepManager& manager, const OutboxEntry& entry)
    : OutboundTransAction(entry.command, SOCK_TYPE_STREAM), manager_(manager), entry_(entry) {
  high_kind_ = 4;
  low_kind_ = 2;
}

// The body goes out as stored; only the fields before it differ: step id and dispatch time for 63,
// the step id for 60, nothing for the rest. The manager is called only once an answer was read, so
// after a broken exchange the entry is still in the outbox and reInit asks for another try.
void ReportTransaction::do_command() {
  stream_->encode();
  datum body = {const_cast<char*>(entry_.body.data()), static_cast<int>(entry_.body.size())};
  string id(entry_.stepId.c_str());
  int time = entry_.dispatchTime;
  bool ok = true;
  if (entry_.command == vd::kCmdJobStatus) {
    ok = stream_->route(id) && xdr_int(stream_->xdrs(), &time) && stream_->route(&body);
  } else if (entry_.command == vd::kCmdAcctUpdate) {
    ok = stream_->route(id) && stream_->route(&body);
  } else {
    ok = stream_->route(&body);
  }
  if (!ok || !stream_->endofrecord(1)) {
    status_ = 0;
    return;
  }
  // Any value that arrives is passed on, a refusal too; only a missing answer counts as a failure
  // here.
  int answer = -1;
  if (!vd::receiveAck(*stream_, answer)) {
    status_ = 0;
    return;
  }
  manager_.reportAnswered(entry_, answer);
}

// Asks by sequence number and ignores the attempt count, so the manager alone decides when the
// sending ends.
int ReportTransaction::reInit(int) { return manager_.outboxWanted(entry_.seq) ? 1 : 0; }

StarterOrderTransaction::StarterOrderTransaction(int command) : OutboundTransAction(command, SOCK_TYPE_STREAM) {
  high_kind_ = 4;
  low_kind_ = 5;
}

void StarterOrderTransaction::do_command() {
  stream_->encode();
  if (!stream_->endofrecord(1)) status_ = 0;
}

int StarterOrderTransaction::reInit(int) {
  if (retry_.again()) return 1;
  dprintfx(D_ALWAYS, "%s: transaction tried %d times; giving up.\n", transaction_name(command_), retry_.made());
  return 0;
}

JobStepCmdTransaction::JobStepCmdTransaction(StepManager& manager, const std::string& stepId, std::vector<char> job)
    : OutboundTransAction(vd::kCmdJobStepCmd, SOCK_TYPE_STREAM), manager_(manager), step_id_(stepId),
      job_(std::move(job)) {
  high_kind_ = 4;
  low_kind_ = 5;
}

void JobStepCmdTransaction::do_command() {
  stream_->encode();
  datum body = {job_.data(), static_cast<int>(job_.size())};
  int answer = -1;
  // The tests run left to right: the answer is awaited only after the whole record went out, and
  // any answer but 1 is a failure.
  if (!stream_->route(&body) || !stream_->endofrecord(1) || !vd::receiveAck(*stream_, answer) || answer != 1) {
    status_ = 0;
    return;
  }
  // Set before the manager is called, so that a later reInit does not report the same handover as
  // failed.
  settled_ = true;
  manager_.handoverDone(step_id_);
}

// Returns 0 in both cases; an unsettled handover is reported as failed on the first call only.
int JobStepCmdTransaction::reInit(int) {
  if (!settled_) {
    settled_ = true;
    dprintfx(D_ALWAYS, "%s: JobStepCmd to the prestarted starter failed.\n", step_id_.c_str());
    manager_.handoverFailed(step_id_);
  }
  return 0;
}

void RelayedCkptOrder::ckptOrderFailure() { manager_.ckptStartFailed(stepId().c_str(), host_); }

JobFetchTransaction::JobFetchTransaction(StepManager& manager, const std::string& stepId)
    : OutboundTransAction(vd::kCmdSendJobObject, SOCK_TYPE_STREAM), manager_(manager), step_id_(stepId) {
  high_kind_ = vd::kWriterMachineDaemon;
  low_kind_ = vd::kDestQueueDaemon;
}

// Ends in one of three ways: a Job for the manager, a null Job when the answer is not 1, or
// status_ 0 with settled_ still false, which leaves the next step to reInit.
void JobFetchTransaction::do_command() {
  stream_->encode();
  string id(step_id_.c_str());
  int known = 0;
  if (!stream_->route(id) || !stream_->endofrecord(1) || !vd::receiveAck(*stream_, known)) {
    status_ = 0;
    return;
  }
  Job* job = nullptr;
  if (known == 1) {
    stream_->decode();
    stream_->setRouteWord(0x24000003);
    Element* e = nullptr;
    if (!Element::route_decode(*stream_, e) || !e || e->sub_type() != kTypeJob) {
      // The element still belongs to this method here, whether it is partly read or of another
      // type.
      if (e) vd::freeElement(e);
      status_ = 0;
      return;
    }
    stream_->skiprecord();
    job = static_cast<Job*>(e);
    // A lost receipt is only logged: the Job is complete on this side and still goes to the
    // manager.
    if (!vd::sendAck(*stream_, 1)) dprintfx(D_ALWAYS, "%s: the job's receipt could not be sent.\n", step_id_.c_str());
  }
  settled_ = true;
  manager_.jobFetched(step_id_, job);
}

int JobFetchTransaction::reInit(int) {
  if (settled_) return 0;
  if (retry_.again()) return 1;
  dprintfx(D_ALWAYS, "%s: SendJobObject tried %d times; giving up.\n", step_id_.c_str(), retry_.made());
  giveUp();
  return 0;
}

// Shares settled_ with do_command and reInit, so the manager gets one result for the fetch,
// whichever of them comes first.
void JobFetchTransaction::giveUp() {
  if (settled_) return;
  settled_ = true;
  manager_.jobFetched(step_id_, nullptr);
}

CollectorNotice::CollectorNotice(std::vector<char> record)
    : OutboundTransAction(vd::kCmdStartdUpdate, SOCK_TYPE_STREAM), record_(std::move(record)) {
  high_kind_ = vd::kWriterMachineDaemon;
  low_kind_ = vd::kDestCentralManager;
}

CollectorNotice::CollectorNotice(const std::string& name)
    : OutboundTransAction(vd::kCmdStartdShutdown, SOCK_TYPE_STREAM), name_(name) {
  high_kind_ = vd::kWriterMachineDaemon;
  low_kind_ = vd::kDestCentralManager;
}

void CollectorNotice::do_command() {
  stream_->encode();
  bool ok;
  if (command_ == vd::kCmdStartdUpdate) {
    datum body = {record_.data(), static_cast<int>(record_.size())};
    ok = stream_->route(&body);
  } else {
    string name(name_.c_str());
    ok = stream_->route(name);
  }
  // No answer is read, so success means only that the record was written.
  if (!ok || !stream_->endofrecord(1)) status_ = 0;
}

MasterNotice::MasterNotice(const std::string& centralManager)
    : OutboundTransAction(vd::kCmdCMtimeout, SOCK_TYPE_STREAM), name_(centralManager) {
  high_kind_ = vd::kWriterMachineDaemon;
  low_kind_ = vd::kDestNone;
}

MasterNotice::MasterNotice() : OutboundTransAction(vd::kCmdDisableSavelog, SOCK_TYPE_STREAM) {
  high_kind_ = vd::kWriterMachineDaemon;
  low_kind_ = vd::kDestNone;
}

void MasterNotice::do_command() {
  stream_->encode();
  bool ok = true;
  if (command_ == vd::kCmdCMtimeout) {
    string name(name_.c_str());
    ok = stream_->route(name);
  }
  if (!ok || !stream_->endofrecord(1)) status_ = 0;
}

int MasterNotice::reInit(int) {
  // The master alone can act on a silent central manager: 66 is tried
  // until it arrives.
  if (command_ == vd::kCmdCMtimeout) return 1;
  return retry_.again() ? 1 : 0;
}

JobLimitTransaction::JobLimitTransaction(int type, int kind, long long soft, long long hard)
    : OutboundTransAction(vd::kCmdJobLimit, SOCK_TYPE_STREAM), type_(type), kind_(kind), soft_(soft), hard_(hard) {
  high_kind_ = vd::kWriterMachineDaemon;
  low_kind_ = vd::kDestStarter;
}

void JobLimitTransaction::do_command() {
  stream_->encode();
  VdLimit limit(kind_);
  limit.setValues(soft_, hard_);
  Element* e = &limit;
  int type = type_;
  if (!xdr_int(stream_->xdrs(), &type) || !stream_->route(e) || !stream_->endofrecord(1)) status_ = 0;
}

int JobLimitTransaction::reInit(int) {
  if (retry_.again()) return 1;
  dprintfx(D_ALWAYS, "JobLimit %d: transaction tried %d times; giving up.\n", type_, retry_.made());
  return 0;
}

}  // namespace startd
