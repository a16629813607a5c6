/*
 * Turns the answer to a command's request into messages and an exit status, with the wording
 * supplied by the calling command.
 */
#include "commands/support/answer_report.h"

#include "commands/support/command_frame.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/vd_error.h"

namespace vd {

void reportAnswer(CommandFrame& frame, int answer, bool quiet, const AnswerMessages& messages) {
  if (answer == 1) {
    if (!quiet) messages.sent(frame);
    // Relies on finish not returning; otherwise a sent request would run on into the failure path
    // and end with status 1.
    frame.finish(0);
  }
  if (answer == -1 && messages.refused != nullptr) {
    messages.refused(frame);
  } else if (vd_error(nullptr, 0) > 0) {
    vd_error(nullptr, 1);
  }
  if (!quiet) messages.notSent(frame);
  frame.finish(1);
}

void printNotAuthorised(CommandFrame& frame) {
  dprintfx(0x83, 1, 38,
           "%1$s: You are not authorized to issue this command. Only the owner of the job or the Vandrel "
           "administrator may issue the %2$s command.\n",
           frame.program(), frame.program());
}

}  // namespace vd
