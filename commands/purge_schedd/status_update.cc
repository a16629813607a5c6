/*
 * Takes in one status report from a machine daemon and answers it with a single int. The request
 * is read to the end of its record before the step is looked up, so a malformed one is dropped
 * without an answer. The lookup runs under the step's read lock and any change under its write
 * lock, with the answer sent between the two. A reference taken at the lookup keeps the step alive
 * across that gap.
 */
#include "commands/purge_schedd/status_update.h"

#include <rpc/xdr.h>

#include <cerrno>
#include <memory>

#include "common/command_driver.h"
#include "commands/purge_schedd/purge_records.h"
#include "commands/purge_schedd/purge_schedd.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/framework/command_table.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/element.h"
#include "vdapi/model/status.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

namespace {

constexpr unsigned long long kTrace = D_SCHEDD | D_NOHEADER;
const char* const kHolder = "StatusUpdateInboundTransaction";

}  // namespace

int StatusUpdateInboundTransaction::commandFilter() {
  const vd::PeerIdentity* p = peer();
  // 0 admits the sender and 1 refuses it; a stream with no known peer is refused too.
  return p && p->isClusterDaemon() ? 0 : 1;
}

void StatusUpdateInboundTransaction::do_command() {
  // The cast gives null when machine_ is not a VdMachine, and the log lines then say "unknown".
  auto* from = dynamic_cast<VdMachine*>(machine_);
  const char* host = from ? from->name().c_str() : "unknown";
  stream_->decode();
  string id;
  if (!stream_->route(id)) {
    dprintfx(kTrace, "Error receiving step id from Startd on %s. errno = %d\n", host, errno);
    status_ = 0;
    return;
  }
  // The value is not used further on, but it has to be consumed because the Status follows it in
  // the record.
  int dispatch = 0;
  if (!xdr_int(stream_->xdrs(), &dispatch)) {
    dprintfx(kTrace, "Error receiving dispatch_time from Startd on %s, for step %s.\n", host, id.c_str());
    status_ = 0;
    return;
  }
  dprintfx(kTrace, "Received step id %s from Startd on %s.\n", id.c_str(), host);
  std::unique_ptr<Status> received(new Status());
  Element* e = received.get();
  if (!Element::route_decode(*stream_, e)) {
    dprintfx(kTrace, "Error receiving step %s status from Startd on %s. errno = %d\n", id.c_str(), host, errno);
    status_ = 0;
    return;
  }
  if (!stream_->skiprecord()) {
    dprintfx(kTrace, "Error receiving status data for step %s from Startd on %s. errno = %d\n", id.c_str(), host,
             errno);
    status_ = 0;
    return;
  }

  PurgeSchedd* tool = PurgeSchedd::thePurgeSchedd;
  PurgeStep* step = tool ? tool->trees().findStep(id, kHolder) : nullptr;
  // Stays -1 through each refusal below; only a Status that is present and not yet terminated
  // turns it into 1.
  int answer = -1;
  if (!step) {
    dprintfx(kTrace, "Could not find corresponding Step for %s.\n", id.c_str());
  } else {
    Step::readLockStep(step);
    Status* mine = step->statusOf(from);
    if (!mine) {
      dprintfx(kTrace, "No Status was found for machine %s on step %s.\n", host, id.c_str());
    } else if (mine->isTerminated()) {
      dprintfx(kTrace, "Status for machine %s on step %s is already terminated.\n", host, id.c_str());
    } else {
      dprintfx(D_FULLDEBUG | D_NOHEADER, "Found corresponding Step for %s.\n", id.c_str());
      answer = 1;
    }
    Step::unlockStep(step);
  }
  // The answer goes out with no lock held; the step is looked at again
  // under its write lock before anything changes.
  if (!vd::sendAck(*stream_, answer)) status_ = 0;
  // An answer of 1 implies that tool and step are both non-null. A failed send does not stop the
  // update: status_ becomes 0, yet a terminated report is still applied.
  if (answer == 1 && received->isTerminated()) {
    Step::lockStep(step);
    // The machine daemon knows when the step started there; the central
    // manager's copy of the step may not.
    Status* mine = step->statusOf(from);
    // Fills a gap only: a start time of 0 takes the reported one, while a positive one is kept.
    // The Status is fetched afresh because the lock was released in between.
    if (mine && mine->startTime() <= 0 && received->startTime() > 0) mine->startTime(received->startTime());
    tool->jobStatusCommand(from, step);
    Step::unlockStep(step);
  }
  // Gives back the reference findStep took under the same holder name, also when the answer was
  // -1.
  if (step) step->rel_ref(kHolder);
}

namespace purge {

void addStatusUpdate(CommandTable& table) {
  table.set(vd::kCmdJobStatus, "JobStatus", &CommandDriver<StatusUpdateInboundTransaction>::run);
}

}  // namespace purge
