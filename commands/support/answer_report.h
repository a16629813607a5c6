// How the job control commands report the answer of their one request:
// 1 sent, -1 refused for lack of authority, anything else not sent.
#ifndef COMMANDS_SUPPORT_ANSWER_REPORT_H
#define COMMANDS_SUPPORT_ANSWER_REPORT_H

namespace vd {

class CommandFrame;

// A command's messages for the answers; each prints through the default
// printer, naming frame.program().
struct AnswerMessages {
  void (*sent)(CommandFrame& frame);     // answer 1, unless -q
  void (*notSent)(CommandFrame& frame);  // every other answer, unless -q
  // Answer -1, printed even under -q, before notSent. Null: -1 is
  // reported as any other answer.
  void (*refused)(CommandFrame& frame);
};

// Reports `answer` with `messages` and ends the run: status 0 for 1, else
// 1. When the request was not sent and the library kept a report of why
// (the central manager unreachable, the request unsigned, the remote road
// refused), that report prints first, under -q too: it is a failure, and
// -q hides only the "not sent" line. An answer 0 of the central manager
// leaves no report.
[[noreturn]] void reportAnswer(CommandFrame& frame, int answer, bool quiet, const AnswerMessages& messages);

// Message 1, 38, naming the program twice: the refusal of vdcancel and
// vdprio.
void printNotAuthorised(CommandFrame& frame);

}  // namespace vd

#endif
