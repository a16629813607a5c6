/*
 * Reads a job id and submission time, passes them with the connection's peer to the daemon, and
 * sends back its result as one integer. The result starts at -1, so a failed read or a missing
 * daemon is still answered.
 */
#include "schedd/api_requests.h"

#include "schedd/lm_daemon.h"
#include "vdapi/framework/peer.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/net/vd_stream.h"

namespace {

// Peers of this version and above send the submission time with
// CompleteJob.
constexpr int kCompleteTimeVersion = 80;

void answer(VdStream& s, int value, int& status) {
  // The status reflects the sending alone, so a -1 that goes out counts as a success of the
  // transaction.
  s.encode();
  status = (xdr_int(s.xdrs(), &value) && s.endofrecord(1)) ? 1 : 0;
}

}  // namespace

void CompleteJobInboundTransaction::do_command() {
  string jobId;
  int submitTime = 0;
  stream_->decode();
  bool ok = stream_->route(jobId) != 0;
  // A peer of version 79 is taken to send only the id, so nothing more is read and submitTime
  // stays 0.
  if (ok && remoteVersion() >= kCompleteTimeVersion) ok = xdr_int(stream_->xdrs(), &submitTime) != 0;
  if (ok) stream_->skiprecord();
  int rc = -1;
  if (!ok) {
    dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot receive the job identifier and submission time.\n");
  } else if (LmDaemon* d = LmDaemon::theLmDaemon) {
    rc = d->completeJobCommand(jobId, submitTime, vd::currentPeer());
  }
  answer(*stream_, rc, status_);
}

void JobCheckInboundTransaction::do_command() {
  string jobId;
  int submitTime = 0;
  stream_->decode();
  bool ok = stream_->route(jobId) != 0 && xdr_int(stream_->xdrs(), &submitTime) != 0;
  if (ok) stream_->skiprecord();
  int rc = -1;
  if (!ok) {
    dprintfx(D_ALWAYS, "JobCheckCmd: Cannot receive the job identifier and submission time.\n");
  } else if (LmDaemon* d = LmDaemon::theLmDaemon) {
    rc = d->jobCheckCommand(jobId, submitTime, vd::currentPeer());
  }
  answer(*stream_, rc, status_);
}
