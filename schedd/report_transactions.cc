/*
 * Reports step states and hold requests to the central manager, one record per attempt, each
 * answered by an acknowledgement. JobStatusOutboundTransaction runs the exchange, and its
 * subclasses add their own field through sendExtra just before the record is closed. A step that
 * fails sets status_ to 0 and returns at once; reInit holds the retry rule, endless for status
 * reports and bounded for holds. A retry writes the whole record again from the members, so these
 * stay unchanged between attempts.
 */
#include "schedd/report_transactions.h"

#include "vdapi/auth/peer_identity.h"
#include "vdapi/base/times.h"
#include "vdapi/framework/vd_net_process.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/route_word.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

namespace {

// The result may point into `buf`, so the buffer must outlive its use. A time of 0 gives the
// literal and leaves `buf` untouched.
const char* timeText(char* buf, int t) { return t == 0 ? "UNKNOWN" : NLS_Time_r(buf, t); }

}  // namespace

// Step id and time are copied in, so the report can outlive the step. target_ records the central
// manager of this moment, for reInit to compare with later.
JobStatusOutboundTransaction::JobStatusOutboundTransaction(int command, const string& stepId, int dispatchTime)
    : OutboundStepTransAction(command, SOCK_TYPE_STREAM, nullptr),
      step_id_(stepId),
      dispatch_time_(dispatchTime),
      target_(vd::currentCentralManager()) {
  // Nothing is routed as a model object; the word still says who writes
  // for whom, as every other word of the daemon does.
  high_kind_ = 2;
  low_kind_ = 3;
}

int JobStatusOutboundTransaction::reInit(int) {
  // After a change of central manager the report goes to the new one:
  // towards the old one it would be retried for ever.
  string now = vd::currentCentralManager();
  // An empty name or a missing process object leaves target_ as it is, and the retry stays on the
  // present queue. Example: queued for "cm1" while the current one is now "cm2": target_ becomes
  // "cm2", the report is queued there and 2 is answered.
  if (now.length() > 0 && now != target_ && VdNetProcess::theVdNetProcess) {
    target_ = now;
    if (VdNetProcess::theVdNetProcess->queueNegotiator(this)) return 2;
  }
  return 1;
}

void JobStatusOutboundTransaction::do_command() {
  char buf[kNlsTimeSize];
  const char* when = timeText(buf, dispatch_time_);
  dprintfx(D_SCHEDD, "%s: Sending status update for step %s, dispatched at %s, to central manager.\n", prefix(),
           step_id_.c_str(), when);
  // The order on the wire is fixed: step id, dispatch time, the subclass's field, end of record. A
  // new field belongs in sendExtra, not between these.
  stream_->encode();
  if (!stream_->route(step_id_)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "%s: Cannot send step id %s to central manager. Will retry.\n", prefix(), step_id_.c_str());
    return;
  }
  // xdr_int wants a writable int, so a local copy is passed and the member stays out of its reach.
  int t = dispatch_time_;
  if (!xdr_int(stream_->xdrs(), &t)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "%s: Cannot send dispatch time, %s, for step id %s to central manager. Will retry.\n", prefix(),
             when, step_id_.c_str());
    return;
  }
  // No log line here: an override that fails has already written its own.
  if (!sendExtra()) {
    status_ = 0;
    return;
  }
  if (!stream_->endofrecord(1)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "%s: Cannot send endofrecord for step %s to central manager. Will retry.\n", prefix(),
             step_id_.c_str());
    return;
  }
  // Only the arrival of an acknowledgement counts; its value is not looked at. When it fails to
  // arrive the full record is sent again, so the central manager may see the same report twice.
  int answer = -1;
  if (!vd::receiveAck(*stream_, answer)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "%s: Cannot receive acknowledgement for step %s from central manager. Will retry.\n", prefix(),
             step_id_.c_str());
  }
}

CMCompletionOutboundTransaction::CMCompletionOutboundTransaction(const string& stepId, int dispatchTime, int completion)
    : JobStatusOutboundTransaction(vd::kCmdStepComplete, stepId, dispatchTime), completion_(completion) {}

// Runs inside do_command, after the dispatch time. It only answers false on failure; the caller
// sets status_.
bool CMCompletionOutboundTransaction::sendExtra() {
  int c = completion_;
  if (xdr_int(stream_->xdrs(), &c)) return true;
  dprintfx(D_ALWAYS, "CMCompletionOutTx: Cannot send completion, %d, for step id %s to central manager. Will retry.\n",
           completion_, step_id_.c_str());
  return false;
}

CMRejectOutboundTransaction::CMRejectOutboundTransaction(const string& stepId, int dispatchTime, const string& machine)
    : JobStatusOutboundTransaction(vd::kCmdStepRejected, stepId, dispatchTime), machine_(machine) {}

// An empty machine name is routed as well, so the record keeps the same fields either way.
bool CMRejectOutboundTransaction::sendExtra() {
  if (stream_->route(machine_)) return true;
  dprintfx(D_ALWAYS, "CMRejectOutTx: Cannot send reject machine, %s, for step id %s to central manager. Will retry.\n",
           machine_.c_str(), step_id_.c_str());
  return false;
}

// Takes ownership of `parms`, which must come from new: the destructor deletes it, and the caller
// must not.
ScheddHoldOutboundTransaction::ScheddHoldOutboundTransaction(VdHoldParms* parms)
    : OutboundTransAction(vd::kCmdHold, SOCK_TYPE_STREAM), parms_(parms) {
  // The record is routed: without a destination none of its fields would
  // travel, and the central manager would read a hold of no type.
  high_kind_ = vd::kWriterQueueDaemon;
  low_kind_ = vd::kDestCentralManager;
}

ScheddHoldOutboundTransaction::~ScheddHoldOutboundTransaction() { delete parms_; }

// Steps are looked at before jobs, and an empty request gives "", so the log lines can print the
// result unchecked.
const char* ScheddHoldOutboundTransaction::firstId() const {
  if (!parms_) return "";
  if (parms_->stepList().size() > 0) return parms_->stepList()[0].c_str();
  if (parms_->jobList().size() > 0) return parms_->jobList()[0].c_str();
  return "";
}

void ScheddHoldOutboundTransaction::do_command() {
  stream_->encode();
  Element* e = parms_;
  // Null parameters count as a failed attempt like a broken stream, and so run into the retry
  // limit.
  if (!parms_ || !stream_->route(e)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "SCHEDD_HOLD: Cannot send hold parameters to CM for step %s.\n", firstId());
    return;
  }
  if (!stream_->endofrecord(1)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "SCHEDD_HOLD: Error sending endofrecord for step %s.\n", firstId());
    return;
  }
  int answer = -1;
  if (!vd::receiveAck(*stream_, answer)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "SCHEDD_HOLD: Cannot receive acknowledgement for step %s from central manager. Will retry.\n",
             firstId());
  }
}

// Unlike the status reports a hold is given up: once retry_ is used up, 0 ends it, and the log
// line is the only notice given here.
int ScheddHoldOutboundTransaction::reInit(int) {
  if (retry_.again()) return 1;
  dprintfx(D_ALWAYS, "SCHEDD_HOLD: Step %s tried to send to central manager %d times. Giving up.\n", firstId(),
           retry_.made());
  return 0;
}
