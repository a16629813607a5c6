// vdfavorjob: asks the central manager to favour job steps, or with -u to
// unfavour them (administrators only).
#include "commands/support/answer_report.h"
#include "commands/support/command_frame.h"
#include "commands/support/job_selection.h"
#include "commands/support/word_lists.h"
#include "vdapi/client/daemon_connection.h"
#include "vdapi/client/job_command.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/command_parms.h"

namespace {

// Takes no arguments because earlyOptions receives it as a plain callback, so the program name has
// to come from the global MyName and not from the frame.
void usage() { dprintfx(0x83, 10, 1, "%1$s: Usage: vdfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n", MyName); }

void extended_usage() {
  dprintfx(0x83, 10, 2,
           "%1$s: Usage: vdfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n"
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
           " -u  Unfavors previously favored jobs: they are requeued by the\n"
           "     priority levels they had before.\n"
           "\n"
           " <joblist>\n"
           "     Is a blank-delimited list of job ids of the form host.jobid.stepid:\n"
           "     host is the machine the job was submitted on (the default is the\n"
           "     local machine), jobid is required, and stepid names one step of\n"
           "     the job (the default is every step of the job).\n",
           MyName);
}

int init_params() { return 0; }

// Printer for the first slot of the list given to reportAnswer. The help text promises that -q
// silences this message and notSent, but not refusals or failures.
void sent(vd::CommandFrame& frame) {
  dprintfx(0x83, 10, 3, "%1$s: Favorjob command has been sent to the central manager.\n", frame.program());
}

void notSent(vd::CommandFrame& frame) {
  dprintfx(0x83, 10, 4, "%1$s: 3861-220 Favorjob command has not been sent to the central manager.\n",
           frame.program());
}

void refused(vd::CommandFrame& frame) { frame.printAuthorityRefusal(); }

}  // namespace

int main(int argc, char** argv) {
  vd::CommandFrame frame("vdfavorjob", vd::kWithQuiet);
  frame.checkAscii(argc, argv);
  frame.earlyOptions(argc, argv, usage, extended_usage);
  // The lambda captures the frame by reference and creates the command only when build calls it,
  // after the early options have been handled.
  VdFavorjobCommand* command =
      frame.build(frame.printers().quiet(), [&] { return new VdFavorjobCommand(frame.program()); });
  frame.configurationCheck();
  if (frame.securityModeCheck(vd::SecurityCheck::kFavor) != 0) frame.finish(1);
  command->verifyConfig();
  frame.takeHostName();
  init_params();

  int type = VdFavorParms::kFavor;
  // Set by -q in the loop and used only by reportAnswer at the end, so it has no effect on
  // messages printed while the words are read.
  bool quiet = false;
  PROC_ID* ids = nullptr;
  // Relies on the null pointer that ends argv. Options have to come before the job list, because
  // the first word without a dash leads to the break.
  for (char** word = argv + 1; *word != nullptr;) {
    const char* w = *word;
    if (w[0] != '-') {
      // The job list runs to the end of the line.
      if (!GetProcs(&word, &ids)) frame.finish(1);  // GetProcs said why
      break;
    }
    ++word;
    // Only the letter after the dash is looked at, so in this loop "-qu" counts as -q alone.
    switch (w[1]) {
      case 'q':
        quiet = true;
        break;
      case 'u':
        type = VdFavorParms::kUnfavor;
        break;
      // A lone "-" also lands here, since its w[1] is the terminating zero.
      default:
        frame.answerEarlyOption(w);
        frame.usageExit(1);
    }
  }
  vd::JobIdLists lists;
  // The ids are split into lists.steps and lists.jobs, which are passed on separately. With no job
  // list on the command line, ids is still null here.
  vd::splitJobIds(frame, ids, &lists);
  // From here on only lists is used. Reading ids after this call would touch freed memory.
  vd::freeProcIds(ids);

  VdFavorjobParms parms;
  if (parms.setVdFavorjobParms(type, lists.steps, lists.jobs) != 0) frame.usageExit(1);
  int answer = command->sendTransaction(&parms, vd::kApiNegotiator, nullptr);
  // The three printers have the same type, so their order alone decides which text goes with which
  // outcome; swapped entries would still compile.
  vd::reportAnswer(frame, answer, quiet, {sent, notSent, refused});
}
