#include "schedd/step_transactions.h"

#include <errno.h>

#include "schedd/schedd_step.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

namespace {
const char* const kCtorName = "OutboundStepTransAction::OutboundStepTransAction(int, SocketType, ScheddStep*, Requeue)";
}

OutboundStepTransAction::OutboundStepTransAction(int command, SocketType type, ScheddStep* step, Requeue requeue)
    : OutboundTransAction(command, type), step_(step), requeue_(requeue) {
  high_kind_ = 2;
  low_kind_ = 4;
  if (step_) step_->get_stepRef(kCtorName);
}

OutboundStepTransAction::~OutboundStepTransAction() {
  if (step_) step_->rel_stepRef("virtual OutboundStepTransAction::~OutboundStepTransAction()");
}

void OutboundStepTransAction::enqueued(MachineQueue* q) {
  OutboundTransAction::enqueued(q);
  if (step_) step_->enqueued(this);
}

void OutboundStepTransAction::dequeued() {
  if (step_) step_->dequeued(this);
  OutboundTransAction::dequeued();
}

const char* OutboundStepTransAction::targetName() const {
  return machine_ ? machine_->name().c_str() : "unknown";
}

RmStartdFilesOutboundTransaction::RmStartdFilesOutboundTransaction(ScheddStep* step)
    : OutboundStepTransAction(vd::kCmdRmStartdFiles, SOCK_TYPE_STREAM, step) {}

void RmStartdFilesOutboundTransaction::do_command() {
  string id = step_ ? step_->id() : string("");
  dprintfx(D_SCHEDD, "REMOVE_STARTD_FILES: Step %s sending transaction to Startd on %s.\n", id.c_str(), targetName());
  stream_->encode();
  if (!stream_->route(id)) {
    dprintfx(D_ALWAYS, "REMOVE_STARTD_FILES: Step %s cannot send id to %s. errno = %d.\n", id.c_str(), targetName(),
             errno);
    status_ = 0;
    return;
  }
  if (!stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS, "REMOVE_STARTD_FILES: Step %s cannot send transaction to %s. errno = %d.\n", id.c_str(),
             targetName(), errno);
    status_ = 0;
  }
}

int RmStartdFilesOutboundTransaction::reInit(int) { return retry_.again() ? 1 : 0; }
