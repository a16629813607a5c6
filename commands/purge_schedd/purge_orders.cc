/*
 * Carries the purge's three kinds of order over stream connections; each do_command encodes the
 * step id, adds an int where the order has one, and ends the record. A failed attempt sets status_
 * to 0 and returns at once; where a class overrides reInit, its retry limit then decides whether
 * another attempt follows. Outcomes flow back to the PurgeSchedd: a machine that does not know the
 * step or is given up on, a file order that has ended, a report that was answered.
 */
#include "commands/purge_schedd/purge_orders.h"

#include <rpc/xdr.h>

#include <cerrno>

#include "commands/purge_schedd/purge_records.h"
#include "commands/purge_schedd/purge_schedd.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

namespace {
constexpr unsigned long long kTrace = D_SCHEDD | D_NOHEADER;
}

// ---- 16 ----

PurgeJobOutboundTransaction::PurgeJobOutboundTransaction(PurgeSchedd& tool, const string& stepId, VdMachine* machine,
                                                         int listenPort)
    : OutboundTransAction(vd::kCmdStartdPurge, SOCK_TYPE_STREAM), tool_(tool), step_id_(stepId),
      machine_to_(machine), listen_port_(listenPort) {
  high_kind_ = vd::kWriterQueueDaemon;
  low_kind_ = vd::kDestMachineDaemon;
}

// Sends the id and the listening port as one record, then reads the answer on the same stream.
// Only a failed send or an unread answer sets status_ to 0; once an answer was read, status_ is
// left alone whatever the value, so the order is not repeated.
void PurgeJobOutboundTransaction::do_command() {
  const char* host = machine_to_->name().c_str();
  dprintfx(kTrace, "Enqueing purge job transaction for step %s to Startd on machine %s.\n", step_id_.c_str(), host);
  stream_->encode();
  string id = step_id_;
  if (!stream_->route(id)) {
    dprintfx(kTrace, "Cannot send step id %s to Startd on machine %s. errno=%d.\n", step_id_.c_str(), host, errno);
    status_ = 0;
    return;
  }
  int port = listen_port_;
  if (!xdr_int(stream_->xdrs(), &port)) {
    dprintfx(kTrace, "Cannot send port number %d to Startd on machine %s. errno=%d.\n", port, host, errno);
    status_ = 0;
    return;
  }
  if (!stream_->endofrecord(1)) {
    dprintfx(kTrace, "Cannot send purge job transaction data for step %s to Startd on machine %s. errno=%d.\n",
             step_id_.c_str(), host, errno);
    status_ = 0;
    return;
  }
  int answer = -1;
  if (!vd::receiveAck(*stream_, answer)) {
    // Nothing read: the order is tried again.
    dprintfx(kTrace, "Cannot receive acknowledgement from Startd on machine %s for purge job transaction for step%s.\n",
             host, step_id_.c_str());
    status_ = 0;
    return;
  }
  if (answer == 1) return;  // the step's 63 follows
  if (answer == 0) {
    dprintfx(kTrace, "Startd on machine %s doesn't recognize step %s. Calling forceRemove.\n", host, step_id_.c_str());
    tool_.purgeNotKnown(step_id_, machine_to_);
    return;
  }
  // A refusal that was read: no retry; the machine waits for the time-out.
  dprintfx(kTrace, "Cannot receive acknowledgement from Startd on machine %s for purge job transaction for step%s.\n",
           host, step_id_.c_str());
}

// With a limit of 3, the first attempt can be followed by three more. Once they are used up, the
// tool is told which step and machine the order failed for, and 0 ends it.
int PurgeJobOutboundTransaction::reInit(int) {
  if (retry_.again()) return 1;
  tool_.purgeGaveUp(step_id_, machine_to_, retry_.made());
  return 0;
}

// ---- 17 ----

RmStartdFilesOutboundTransaction::RmStartdFilesOutboundTransaction(PurgeSchedd& tool, PurgeStep* step,
                                                                   VdMachine* machine)
    : OutboundTransAction(vd::kCmdRmStartdFiles, SOCK_TYPE_STREAM), tool_(tool), step_(step), step_id_(step->id()),
      machine_to_(machine) {
  high_kind_ = vd::kWriterQueueDaemon;
  low_kind_ = vd::kDestMachineDaemon;
  // Keeps the step alive until the destructor, which still passes it to the tool.
  step_->get_ref("RmStartdFilesOutboundTransaction");
}

// fileOrderEnded gets the step while the reference is still held; released first, the step could
// already be deleted. An order that is never queued must be destroyed too, or the step's count of
// open file orders would not reach 0.
RmStartdFilesOutboundTransaction::~RmStartdFilesOutboundTransaction() {
  // Sent, given up or never queued: the order has ended either way.
  tool_.fileOrderEnded(step_);
  step_->rel_ref("RmStartdFilesOutboundTransaction");
}

void RmStartdFilesOutboundTransaction::do_command() {
  const char* host = machine_to_->name().c_str();
  dprintfx(kTrace, "REMOVE_STARTD_FILES: Step %s sending transaction to Startd on %s.\n", step_id_.c_str(), host);
  stream_->encode();
  string id = step_id_;
  if (!stream_->route(id)) {
    dprintfx(D_ALWAYS | D_NOHEADER, "REMOVE_STARTD_FILES: Step %s cannot send id to %s. errno = %d.\n",
             step_id_.c_str(), host, errno);
    status_ = 0;
    return;
  }
  // Nothing is read back, so a sent record completes the order without showing whether the machine
  // daemon acted on it.
  if (!stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS | D_NOHEADER, "REMOVE_STARTD_FILES: Step %s cannot send transaction to %s. errno = %d.\n",
             step_id_.c_str(), host, errno);
    status_ = 0;
    return;
  }
  dprintfx(kTrace, "REMOVE_STARTD_FILES: Step %s successfully sent transaction to Startd on %s.\n", step_id_.c_str(),
           host);
}

// Giving up is silent here: the tool learns from the destructor that the order ended, not that it
// failed.
int RmStartdFilesOutboundTransaction::reInit(int) { return retry_.again() ? 1 : 0; }

// ---- 8 ----

JobStatusOutboundTransaction::JobStatusOutboundTransaction(PurgeSchedd& tool, const string& stepId, bool counted)
    : OutboundTransAction(vd::kCmdStepDispatched, SOCK_TYPE_STREAM), tool_(tool), step_id_(stepId),
      counted_(counted) {
  high_kind_ = vd::kWriterQueueDaemon;
  low_kind_ = vd::kDestCentralManager;
}

void JobStatusOutboundTransaction::do_command() {
  dprintfx(kTrace, "Sending status update for step %s to central manager.\n", step_id_.c_str());
  stream_->encode();
  string id = step_id_;
  if (!stream_->route(id)) {
    dprintfx(kTrace, "Cannot send step id %s to central manager. Will retry.\n", step_id_.c_str());
    status_ = 0;
    return;
  }
  int dispatch = 0;
  if (!xdr_int(stream_->xdrs(), &dispatch)) {
    dprintfx(D_ALWAYS | D_NOHEADER,
             "JobStatusOutTx: Cannot send dispatch time, %s, for step id %s to central manager. Will retry.\n",
             "UNKNOWN", step_id_.c_str());
    status_ = 0;
    return;
  }
  if (!stream_->endofrecord(1)) {
    dprintfx(kTrace, "Cannot send endofrecord for step %s to central manager. Will retry.\n", step_id_.c_str());
    status_ = 0;
    return;
  }
  // The value is not looked at afterwards: whatever answer was read, the report counts as
  // delivered.
  int answer = -1;
  if (!vd::receiveAck(*stream_, answer)) {
    // Not read: the report may not have been taken, so it goes again and
    // is not counted yet.
    dprintfx(kTrace, "The central manager's answer to the status update for step %s was not read. Will retry.\n",
             step_id_.c_str());
    status_ = 0;
    return;
  }
  // reported_ keeps one transaction from counting its step twice, should do_command run again
  // after an answer. A step that is not counted is still sent but leaves the tool's count alone.
  if (counted_ && !reported_) {
    reported_ = true;
    tool_.stepReported();
  }
}
