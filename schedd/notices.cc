/*
 * Sends three one-way notices as outbound transactions. Each do_command writes its record and sets
 * status_ to 0 when the stream fails; reInit then answers what becomes of the transaction: 1 keeps
 * it for another try, 0 gives it up, and 2 says that another queue has taken it.
 */
#include "schedd/notices.h"

#include "vdapi/auth/peer_identity.h"
#include "vdapi/framework/vd_net_process.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/semaphore.h"

ResetCMOutboundTransaction::ResetCMOutboundTransaction(const string& target)
    : OutboundTransAction(vd::kCmdResetCM, SOCK_TYPE_STREAM), target_(target) {
  high_kind_ = 2;
  low_kind_ = 3;
}

void ResetCMOutboundTransaction::do_command() {
  stream_->encode();
  if (!stream_->endofrecord(1)) status_ = 0;
}

// With no manager known, or the same one as before, the notice stays in this queue and 1 is
// returned.
int ResetCMOutboundTransaction::reInit(int) {
  string now = vd::currentCentralManager();
  if (now.length() > 0 && now != target_ && VdNetProcess::theVdNetProcess) {
    target_ = now;
    // The new manager's queue takes it over; this queue lets it go.
    if (VdNetProcess::theVdNetProcess->queueNegotiator(this)) return 2;
  }
  return 1;
}

ScheddShutdownOutboundTransaction::ScheddShutdownOutboundTransaction(Semaphore* done)
    : OutboundTransAction(vd::kCmdScheddShutdown, SOCK_TYPE_STREAM), done_(done) {
  high_kind_ = 2;
  low_kind_ = 3;
}

void ScheddShutdownOutboundTransaction::post() {
  // exchange returns the old value, so only the first call posts, whether it comes from do_command
  // or reInit; a thread waiting on done_ is woken once.
  if (done_ && !posted_.exchange(true)) done_->v();
}

void ScheddShutdownOutboundTransaction::do_command() {
  stream_->encode();
  if (!stream_->endofrecord(1)) {
    status_ = 0;
    return;  // reInit posts
  }
  post();
}

int ScheddShutdownOutboundTransaction::reInit(int) {
  post();
  return 0;
}

CMtimeoutOutboundTransaction::CMtimeoutOutboundTransaction(const string& name)
    : OutboundTransAction(vd::kCmdCMtimeout, SOCK_TYPE_STREAM), name_(name) {
  high_kind_ = 2;
  low_kind_ = 0;
}

void CMtimeoutOutboundTransaction::do_command() {
  stream_->encode();
  if (!stream_->route(name_)) {
    status_ = 0;
    return;
  }
  if (!stream_->endofrecord(1)) status_ = 0;
}
