// vdfavoruser: asks the central manager to favour the jobs of some users,
// present and later, or with -u to unfavour them (administrators only).
#include "commands/support/answer_report.h"
#include "commands/support/command_frame.h"
#include "commands/support/word_lists.h"
#include "vdapi/client/daemon_connection.h"
#include "vdapi/client/job_command.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/command_parms.h"

namespace {

void usage() { dprintfx(0x83, 11, 1, "%1$s: Usage: vdfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n", MyName); }

// Handed to earlyOptions together with usage, before the command object exists, so neither text
// may depend on that object.
void extended_usage() {
  dprintfx(0x83, 11, 2,
           "%1$s: Usage: vdfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n"
           "\n"
           "Options:\n"
           "\n"
           " -?  Provides a short usage message.\n"
           "\n"
           " -H  Provides extended help information.\n"
           "\n"
           " -v  Outputs the name of the command, release number, service level,\n"
           "     service level date, and operating system used to build the command.\n"
           "\n"
           " -q  Specifies quiet mode: no message is printed when the command has\n"
           "     or has not been sent. Refusals and failures are still printed.\n"
           "\n"
           " -u  Unfavors previously favored users: their jobs are reordered by the\n"
           "     priority levels they had before. Without -u, the users' jobs are\n"
           "     favored.\n"
           "\n"
           " <userlist>\n"
           "     Is a blank-delimited list of users whose jobs are given the\n"
           "     highest priority. With -u, those users' jobs are unfavored.\n",
           MyName);
}

int init_params() { return 0; }

// Reached through reportAnswer, which also gets the quiet flag; main never calls the three
// printers directly.
void sent(vd::CommandFrame& frame) {
  dprintfx(0x83, 11, 3, "%1$s: Favoruser command has been sent to the central manager.\n", frame.program());
}

void notSent(vd::CommandFrame& frame) {
  dprintfx(0x83, 11, 4, "%1$s: 3861-225 Favoruser command has not been sent to the central manager.\n",
           frame.program());
}

void refused(vd::CommandFrame& frame) { frame.printAuthorityRefusal(); }

}  // namespace

int main(int argc, char** argv) {
  vd::CommandFrame frame("vdfavoruser", vd::kWithQuiet);
  frame.checkAscii(argc, argv);
  frame.earlyOptions(argc, argv, usage, extended_usage);
  VdFavoruserCommand* command =
      frame.build(frame.printers().quiet(), [&] { return new VdFavoruserCommand(frame.program()); });
  frame.configurationCheck();
  // A nonzero result ends the run with status 1 before any word of the user list is read and
  // before anything is sent.
  if (frame.securityModeCheck(vd::SecurityCheck::kFavorUser) != 0) frame.finish(1);
  command->verifyConfig();
  frame.takeHostName();
  init_params();

  int type = VdFavorParms::kFavor;
  bool quiet = false;
  // Stays null until a run of names has been read, so the first freeWordList call in the loop gets
  // a null pointer.
  char** users = nullptr;
  // Options and names may be mixed. For "ann bob -u carl" the loop reads ann and bob, switches
  // type to kUnfavor, then drops the first list and keeps carl alone, so the request unfavours
  // only carl.
  for (char** word = argv + 1; *word != nullptr;) {
    const char* w = *word;
    if (w[0] != '-') {
      // Each run of names replaces the one before it.
      vd::freeWordList(users);
      // GetStrings gets the address of word and moves it past the names it took. The old list has
      // to be freed before this assignment, as users holds the only pointer to it.
      users = GetStrings(&word);
      if (users == nullptr) frame.finish(1);  // 3861-010 is printed
      // Skips the ++word below, which is meant for options; running it here would lose the word
      // after the names.
      continue;
    }
    ++word;
    switch (w[1]) {
      case 'q':
        quiet = true;
        break;
      case 'u':
        // Applies to the whole request wherever -u stands, because type is read only after the
        // loop. A repeated -u changes nothing.
        type = VdFavorParms::kUnfavor;
        break;
      default:
        // The word is offered to answerEarlyOption first; if that returns, the run ends with the
        // usage text and status 1.
        frame.answerEarlyOption(w);
        frame.usageExit(1);
    }
  }

  VdFavoruserParms parms;
  // With no names on the command line, users is still null when it is passed here. A nonzero
  // result counts as a usage error, and nothing is sent.
  if (parms.setVdFavoruserParms(type, users) != 0) frame.usageExit(1);
  int answer = command->sendTransaction(&parms, vd::kApiNegotiator, nullptr);
  // The answer of the transaction picks the outcome, and the printers must stay in the order sent,
  // notSent, refused.
  vd::reportAnswer(frame, answer, quiet, {sent, notSent, refused});
}
