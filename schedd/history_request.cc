#include "schedd/history_request.h"

#include <errno.h>

#include <memory>

#include "schedd/lm_daemon.h"
#include "vdapi/auth/security_compat.h"
#include "vdapi/history/history_file.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/machine.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/transfer/net_file.h"

namespace {

// Peers of these versions read the file and answer an acknowledgement.
bool acknowledges(int version) { return (version >= 7 && version < 70) || version > 70; }

}  // namespace

int GetHistoryInboundTransaction::validateFailure() {
  dprintfx(D_FULLDEBUG, "GET_HISTORY: Validation check failed, returning %d size.\n", -2);
  stream_->encode();
  int v = -2;
  if (!xdr_int(stream_->xdrs(), &v)) {
    dprintfx(D_ALWAYS, "GET_HISTORY: Cannot send file size.\n");
    status_ = 0;
  } else {
    status_ = stream_->endofrecord(1) ? 1 : 0;
  }
  return status_;
}

void GetHistoryInboundTransaction::do_command() {
  int reply = 0;
  int truncate = 0;
  int ack = 0;
  if (!vd::verifySecAdmin(stream_)) {
    dprintfx(D_ALWAYS, "GET_HISTORY: Username failed to match admin names.\n");
    reply = -3;
  }
  int kind = 0;
  stream_->decode();
  if (stream_->peerVersion() > 89 && !xdr_int(stream_->xdrs(), &kind)) {
    dprintfx(D_ALWAYS, "GET_HISTORY: Cannot receive the history kind.\n");
    status_ = 0;
    return;
  }
  if (reply == -3) {
    if (!vd::sendAck(*stream_, -3)) status_ = 0;
    dprintfx(D_ALWAYS, "GET_HISTORY:  User is not authorized. \n");
    return;
  }
  LmDaemon* d = LmDaemon::theLmDaemon;
  std::shared_ptr<HistoryFile> file;
  // No termination stands between a job's record and its removal from
  // the queue while the job history is handed over and emptied.
  std::unique_ptr<vd::ValueLockGuard> handover;
  if (kind == 0) {
    dprintfx(D_SCHEDD, "GET_HISTORY: get job history file.\n");
    if (d) {
      handover = std::make_unique<vd::ValueLockGuard>(d->historyHandoverLock(), vd::LockMode::kWrite,
                                                      "virtual void GetHistoryInboundTransaction::do_command()",
                                                      "History handover");
      file = d->jobHistory();
    }
  } else {
    dprintfx(D_SCHEDD | D_RESERVATION, "GET_HISTORY(RES): get reservation history file.\n");
    if (d) file = d->reservationHistory();
  }
  reply = file ? file->init() : -2;
  int version = -1;
  if (reply == -2) {
    if (!vd::sendAck(*stream_, -2)) status_ = 0;
    dprintfx(D_ALWAYS, "GET_HISTORY:  No history file available. \n");
  } else if (reply == -1) {
    if (!vd::sendAck(*stream_, -1)) status_ = 0;
    dprintfx(D_ALWAYS, "GET_HISTORY: History file has a length of 0, file not sent.\n");
  } else {
    stream_->skiprecord();
    stream_->encode();
    long long sent = -1;
    if (xdr_int(stream_->xdrs(), &reply)) {
      // Exactly what init answered: a file beyond one transfer goes in
      // parts of whole records.
      NetFile body(file->path(), file->fileDesc(), stream_);
      body.limitTo(reply);
      sent = body.send();
    }
    if (sent < 0) {
      dprintfx(D_ALWAYS, "GET_HISTORY: Error sending history file. errno = %d\n", errno);
      status_ = 0;
    } else {
      dprintfx(D_SCHEDD, "GET_HISTORY: Sent %d bytes.\n", static_cast<int>(sent));
      // This connection's own version; the machine's record is shared by
      // every connection from that host.
      version = stream_->peerVersion();
      if (version == vd::kVersionUnknown && machine_) version = machine_->getSenderVersion();
      if (acknowledges(version)) {
        // The request's record was skipped already: the next record is the
        // acknowledgement.
        if (vd::receiveAck(*stream_, ack)) {
          truncate = ack != 0 ? 1 : 0;
        } else {
          ack = 0;
          status_ = 0;
        }
      } else {
        // Such a peer confirms nothing: it gets the file, which stays.
        dprintfx(D_SCHEDD, "GET_HISTORY: Old Method \n");
      }
    }
  }
  dprintfx(D_SCHEDD, "GET_HISTORY: trunc = %i ack = %i RemoteVersion = %i\n", truncate, ack, version);
  if (file) file->complete(truncate);
}
