// vdprio: asks the central manager to set or adjust the user priority of
// job steps.
#include <ctype.h>
#include <stdlib.h>

#include <cerrno>
#include <climits>
#include <string>

#include "commands/support/answer_report.h"
#include "commands/support/cluster_name.h"
#include "commands/support/command_frame.h"
#include "commands/support/fatal_messages.h"
#include "commands/support/job_selection.h"
#include "commands/support/word_lists.h"
#include "vdapi/client/daemon_connection.h"
#include "vdapi/client/job_command.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/command_parms.h"

namespace {

// Takes no frame, unlike sent() and notSent(), because main hands it to earlyOptions as a plain
// callback; the program name comes from MyName instead.
void usage() {
  dprintfx(0x83, 13, 1,
           "%1$s: Usage: vdprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p <priority>] "
           "<joblist> }\n",
           MyName);
}

// Message 2 carries its own copy of the synopsis in message 1, so a change to the options has to
// be made in both.
void extended_usage() {
  dprintfx(0x83, 13, 2,
           "%1$s: Usage: vdprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p <priority>] "
           "<joblist> }\n"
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
           " -X <cluster_name>\n"
           "     Changes the user priority of the jobs in the named remote cluster.\n"
           "\n"
           " +<integer> | -<integer>\n"
           "     Makes the priority of the job steps higher (closer to execution)\n"
           "     or lower by adding or subtracting the integer. No blank may stand\n"
           "     between the sign and the integer.\n"
           "\n"
           " -p <priority>\n"
           "     Sets the new absolute user priority. The valid range is 0 to 100\n"
           "     inclusive: 0 is the lowest priority and 100 the highest.\n"
           "\n"
           " <joblist>\n"
           "     Is a blank-delimited list of job ids of the form host.jobid.stepid:\n"
           "     host is the machine the job was submitted on (the default is the\n"
           "     local machine), jobid is required, and stepid names one step of\n"
           "     the job (the default is every step of the job).\n",
           MyName);
}

int init_params() { return 0; }

void sent(vd::CommandFrame& frame) {
  dprintfx(0x83, 13, 3, "%1$s: Priority command has been sent to the central manager.\n", frame.program());
}

void notSent(vd::CommandFrame& frame) {
  dprintfx(0x83, 13, 4, "%1$s: 3861-243 Priority command has not been sent to the central manager.\n",
           frame.program());
}

// What the command line asks.
struct PrioWords {
  // Allows one change per run: readWords refuses a second by this flag, so "-p 50 +5" ends with
  // the usage.
  bool given = false;  // -p or a signed adjustment was read
  int type = VdPrioParms::kAbsolute;
  // Read together with type: "-p 50" stores 50 as an absolute priority, "-5" stores -5 as an
  // adjustment.
  int value = 0;
  bool quiet = false;
  bool remote = false;
  std::string cluster;
  // Filled by GetProcs and not freed by this struct; main releases it once the ids are split.
  PROC_ID* ids = nullptr;
};

// The option letters of vdprio; a '-' followed by anything else starts an
// adjustment.
bool optionLetter(char c) { return c == '?' || c == 'H' || c == 'v' || c == 'q' || c == 'X' || c == 'p'; }

// An empty text is refused here because toInt32 alone would turn it into 0.
bool allDigits(const char* text) {
  if (*text == '\0') return false;
  // isdigit is defined only for unsigned char values and EOF, so a char that may be negative is
  // cast first.
  for (const char* p = text; *p; ++p)
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

// `text` (digits, a sign allowed first) as a 32-bit integer; false when it
// does not fit.
bool toInt32(const char* text, int* out) {
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
  // taken for a new one.
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  // The int bounds are needed besides ERANGE: "2147483648" fits a long long but is one too large
  // for an int. On failure *out keeps its old value.
  if (errno == ERANGE || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// Walks argv up to its closing null. Options and the adjustment must come before the job list,
// since the first word without a leading sign starts that list and ends the walk.
void readWords(vd::CommandFrame& frame, char** argv, PrioWords* o) {
  for (char** word = argv + 1; *word != nullptr;) {
    const char* w = *word;
    // Tested before the sign because both kinds of word can begin with '-': "-p" is an option,
    // while "-5" falls through to the adjustment.
    if (w[0] == '-' && optionLetter(w[1])) {
      // Moves on before the switch so that -X and -p find their value at *word, which is null when
      // the line ends there.
      ++word;
      switch (w[1]) {
        case 'q':
          o->quiet = true;
          break;
        case 'X':
          // Gets the address of word so that it can step past the name itself; hence no ++word
          // here, unlike -p.
          o->cluster = vd::readClusterName(frame, &word);
          o->remote = true;
          break;
        // The tests run left to right, so null is ruled out before the word is read. The 0 to 100
        // range of the help is not tested here: 150 passes and goes on to setVdPrioParms.
        case 'p':
          // Digits only: a sign, a blank or anything else is no priority.
          if (o->given || *word == nullptr || !allDigits(*word) || !toInt32(*word, &o->value)) frame.usageExit(1);
          ++word;
          o->given = true;
          o->type = VdPrioParms::kAbsolute;
          break;
        // Reached by -?, -H and -v, the letters optionLetter admits that have no case above.
        default:
          frame.answerEarlyOption(w);
      }
      continue;
    }
    if (w[0] == '+' || w[0] == '-') {
      if (o->given) frame.usageExit(1);
      // A lone sign gets its own message; the digit check below would refuse it too, but with the
      // usage only.
      if (w[1] == '\0') {
        dprintfx(0x83, 13, 5,
                 "%1$s: 3861-244 Blank space is not allowed between + or - sign and priority adjustment "
                 "specification.\n",
                 frame.program());
        frame.usageExit(1);
      }
      // Digits are checked after the sign but converted with it, so "+5" gives 5 and "-5" gives
      // -5, while "+-5" is refused.
      if (!allDigits(w + 1) || !toInt32(w, &o->value)) frame.usageExit(1);
      ++word;
      o->given = true;
      o->type = VdPrioParms::kAdjust;
      continue;
    }
    if (!GetProcs(&word, &o->ids)) frame.finish(1);  // GetProcs said why
    break;
  }
  // Both a change and a job list are required, so "-p 50" with no job ends with the usage.
  if (o->ids == nullptr || !o->given) frame.usageExit(1);
}

}  // namespace

int main(int argc, char** argv) {
  vd::CommandFrame frame("vdprio", vd::kWithQuiet);
  frame.checkAscii(argc, argv);
  frame.earlyOptions(argc, argv, usage, extended_usage);
  VdPrioCommand* command = frame.build(frame.printers().quiet(), [&] { return new VdPrioCommand(frame.program()); });
  if (command == nullptr) InternalErrors();
  frame.readinessCheck();
  command->verifyConfig();
  if (!frame.configurationCheck()) frame.finish(1);
  frame.takeHostName();
  init_params();

  PrioWords words;
  // Comes after the configuration check, so a failure there ends the run with 1 before readWords
  // looks at a word.
  readWords(frame, argv, &words);
  vd::JobIdLists ids;
  vd::splitJobIds(frame, words.ids, &ids);
  vd::freeProcIds(words.ids);

  VdPrioParms parms;
  // A nonzero result is treated like a syntax error: the usage is shown and nothing is sent.
  if (parms.setVdPrioParms(words.type, words.value, ids.steps, ids.jobs) != 0) frame.usageExit(1);
  // -X alone decides the route; without it the request goes to the negotiator as a transaction.
  int answer = words.remote ? command->sendRemoteCommand(&parms, words.cluster.c_str())
                            : command->sendTransaction(&parms, vd::kApiNegotiator, nullptr);
  // The quiet flag and the message functions go along, so main prints no outcome itself.
  vd::reportAnswer(frame, answer, words.quiet, {sent, notSent, vd::printNotAuthorised});
}
