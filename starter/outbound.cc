#include "starter/outbound.h"

#include <unistd.h>

#include <cerrno>

#include "starter/starter.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/route_word.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/queue/machine_queue.h"
#include "vdapi/sync/thread.h"

namespace {

int& outcomeWord() {
  static int none = 0;
  return Starter::theStarter ? Starter::theStarter->outcome() : none;
}

}  // namespace

StarterOutboundTransaction::StarterOutboundTransaction(int command, int destKind)
    : OutboundTransAction(command, SOCK_TYPE_STREAM) {
  high_kind_ = vd::kWriterStarter;
  low_kind_ = destKind;
}

int StarterOutboundTransaction::reInit(int) {
  ++attempts_;
  dprintfx(D_ALWAYS, "%s %s outbound transaction failed, retry_count=%d.\n", Starter::step_id,
           transaction_name(command_), attempts_);
  if (attempts_ <= limit_) return 1;
  string where;
  if (queue_ && queue_->kind() == MachineQueue::kInetPort) {
    where = string("port ") + string(queue_->port());
  } else {
    where = string("path ") + (queue_ ? queue_->path() : string());
  }
  dprintfx(D_ALWAYS, "%s Failed to transmit %s outbound transaction to %s.\n", Starter::step_id,
           transaction_name(command_), where.c_str());
  if (queue_ && queue_->kind() == MachineQueue::kInetPort) {
    outcomeWord() = 1;
  } else {
    outcomeWord() = 2;
    attempts_ = 0;
  }
  return 0;
}

SendJobStepOutboundTransaction::SendJobStepOutboundTransaction(const string& stepId, int destKind)
    : StarterOutboundTransaction(vd::kCmdSendJobStep, destKind), step_id_(stepId) {}

SendJobStepOutboundTransaction::~SendJobStepOutboundTransaction() { delete job_; }

Job* SendJobStepOutboundTransaction::takeJob() {
  Job* j = job_;
  job_ = nullptr;
  return j;
}

void SendJobStepOutboundTransaction::do_command() {
  dprintfx(D_ALWAYS, "%s Sending request for job step, %s.\n", Starter::step_id, step_id_.c_str());
  stream_->encode();
  if (!stream_->route(step_id_) || !stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s GetStep failed, could not send job step id, errno=%d.\n", Starter::step_id, errno);
    status_ = 0;
    return;
  }
  stream_->decode();
  int answer = 1;
  if (!xdr_int(stream_->xdrs(), &answer) || !stream_->skiprecord()) {
    dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Startd, errno=%d.\n", Starter::step_id, errno);
    status_ = 0;
    return;
  }
  if (answer == 0) {
    dprintfx(D_ALWAYS, "%s Request for job step from Startd failed.\n", Starter::step_id);
    outcomeWord() = 1;
    return;
  }
  int word = low_kind_ == vd::kDestMachineDaemon ? vd::routeWord(vd::kWriterMachineDaemon, vd::kDestStarter, 88)
                                                 : vd::routeWord(vd::kWriterQueueDaemon, vd::kDestStarter, 88);
  stream_->setRouteWord(word);
  // Each attempt decodes into a new job, so that a torn answer leaves
  // nothing half-filled behind.
  Job* job = new Job();
  Element* e = job;
  // The step's checks are skipped for the starter's own request: the
  // decoding step class asks the running transaction.
  Thread* self = Thread::currentThread();
  TransAction* before = self ? self->runningTransaction() : nullptr;
  if (self) self->setRunningTransaction(this);
  int ok = Element::route_decode(*stream_, e) && stream_->skiprecord();
  if (self) self->setRunningTransaction(before);
  if (!ok) {
    dprintfx(D_ALWAYS, "%s Could not receive job step from Startd.\n", Starter::step_id);
    delete job;
    status_ = 0;
    return;
  }
  delete job_;
  job_ = job;
  stream_->encode();
  int one = 1;
  if (!xdr_int(stream_->xdrs(), &one) || !stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS, "Job -.-.- could not send ack to Startd.\n");
  }
}

AvailableStarterOutboundTransaction::AvailableStarterOutboundTransaction()
    : StarterOutboundTransaction(vd::kCmdAvailableStarter, vd::kDestMachineDaemon) {}

void AvailableStarterOutboundTransaction::do_command() {
  int pid = static_cast<int>(getpid());
  dprintfx(D_ALWAYS, "Sending starter pid %d.\n", pid);
  stream_->encode();
  if (!xdr_int(stream_->xdrs(), &pid) || !stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS, " could not send Starter Pid %d, errno=%d.\n", pid, errno);
    status_ = 0;
  }
}
