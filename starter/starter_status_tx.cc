/*
 * Delivers one status report of a step and decides what happens when that fails. The constructor
 * encodes the step into a buffer, do_command() sends the step id and those bytes and reads the
 * answer, and reInit() chooses between another try and giving up. A failed send shows as status_ 0
 * with reply_ still -1; giving up is recorded in the starter's outcome.
 */
#include "starter/starter_status_tx.h"

#include <cstdlib>

#include "starter/starter.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/step.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/queue/machine_queue.h"

StarterStatusOutboundTransaction::StarterStatusOutboundTransaction(Step* step, JobMgr* mgr, const char* stateName)
    : OutboundTransAction(vd::kCmdJobStatus, SOCK_TYPE_STREAM),
      mgr_(mgr),
      step_(step),
      state_name_(stateName ? stateName : "") {
  high_kind_ = vd::kWriterStarter;
  low_kind_ = vd::kDestMachineDaemon;
  dprintfx(D_STARTER, "%s Preparing step buffer to send %s status to Startd\n", Starter::step_id, stateName);
  if (!step_) return;
  // The stream writes into buffer_, which must therefore live as long as the transaction. The
  // route word is set for this one encoding and put back to 0 afterwards.
  VdBufferStream buf(&buffer_);
  buf.setRouteWord(routeFlag());
  Element* e = step_;
  if (buf.route(e) && buf.xdrbuf_flush()) {
    encoded_ = true;
  } else {
    dprintfx(D_ALWAYS, "%s Failed to buffer step.\n", Starter::step_id);
  }
  buf.setRouteWord(0);
}

StarterStatusOutboundTransaction::~StarterStatusOutboundTransaction() { free(buffer_.dptr); }

// Sends the id, then the encoded step, then the end of record, and waits for the answer. A step
// that could not be encoded fails at the second stage on every try, after its id was written.
// Without a step nothing is sent and status_ is left alone.
void StarterStatusOutboundTransaction::do_command() {
  dprintfx(D_ALWAYS, "%s Sending %s status to Startd\n", Starter::step_id, state_name_.c_str());
  if (!step_) return;
  string id = step_->id();
  stream_->encode();
  if (!stream_->route(id)) {
    dprintfx(D_ALWAYS | D_NLS, 28, 52, "%1$s: 3867-426 Cannot send step id %2$s.\n", Starter::theStarter->baseName(),
             Starter::step_id);
    status_ = 0;
    return;
  }
  if (!encoded_ || !stream_->route(&buffer_)) {
    dprintfx(D_ALWAYS | D_NLS, 28, 50, "%1$s: 3867-424 Cannot send step %2$s.\n", Starter::theStarter->baseName(),
             Starter::step_id);
    status_ = 0;
    return;
  }
  if (!stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS | D_NLS, 28, 51, "%1$s: 3867-425 Cannot send end of record for step %2$s.\n",
             Starter::theStarter->baseName(), Starter::step_id);
    status_ = 0;
    return;
  }
  int answer = -1;
  if (!vd::receiveAck(*stream_, answer)) {
    dprintfx(D_ALWAYS | D_NLS, 28, 53, "%1$s: 3867-427 Error receiving acknowledgement for step %2$s.\n",
             Starter::theStarter->baseName(), Starter::step_id);
    status_ = 0;
    return;
  }
  reply_ = answer;
}

// 1 asks for another try. With limit_ at 3, the first three failures return 1 and the fourth
// returns 0, so four tries at most are made in one round. A machine daemon found gone ends the
// round at once, unless the status is marked unkept.
int StarterStatusOutboundTransaction::reInit(int) {
  ++attempts_;
  dprintfx(D_ALWAYS, "%s Status outbound transaction failed, retry_count=%d.\n", Starter::step_id, attempts_);
  bool gone = !unkept_ && Starter::theStarter && Starter::theStarter->machineDaemonGone("StarterStatus");
  if (attempts_ <= limit_ && !gone) return 1;
  string where;
  bool inet = queue_ && queue_->kind() == MachineQueue::kInetPort;
  if (inet) {
    where = string("port ") + string(queue_->port());
  } else {
    where = string("path ") + (queue_ ? queue_->path() : string());
  }
  dprintfx(D_ALWAYS, "%s Failed to transmit status outbound transaction to %s.\n", Starter::step_id, where.c_str());
  if (Starter::theStarter) {
    if (inet) {
      Starter::theStarter->outcome() = 1;
    } else {
      Starter::theStarter->outcome() = 2;
      // The count starts again for a Unix path, so this same transaction can go through a fresh
      // round of tries.
      attempts_ = 0;
    }
  }
  return 0;
}
