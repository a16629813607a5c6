// vdpreempt: asks the central manager to preempt job steps, or to resume
// the steps it suspended, chosen by job list or by user and host. Its
// words are read here, without getopt: a word beginning with '-' is an
// option named by its second character. What a selection means is the
// library's and the central manager's.
#include <stdlib.h>

#include "commands/support/arg_check.h"
#include "commands/support/command_frame.h"
#include "commands/support/exit_status.h"
#include "commands/support/usage_scan.h"
#include "commands/support/word_lists.h"
#include "vdapi/base/names.h"
#include "vdapi/client/request_api.h"
#include "vdapi/log/catalogue.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/printer.h"

namespace {

constexpr const char* kProgram = "vdpreempt";
// A syntax error, a missing selection or a non-ASCII word.
constexpr int kBadLine = 255;

void usage() {
  dprintfx(0x83, 39, 2,
           "Usage: vdpreempt -? | -H | -v | [-q] [-r | -m method]\n"
           "        { [-u userlist] [-h hostlist] | [joblist] }\n");
}

void extended_usage() {
  dprintfx(0x83, 39, 3,
           "Usage: vdpreempt -? | -H | -v | [-q] [-r | -m method]\n"
           "        { [-u userlist] [-h hostlist] | [joblist] }\n"
           "\n"
           "\t        Options:\n"
           "\n"
           "\t        -?  Provides a short usage message.\n"
           "\n"
           "\t        -H  Provides extended help information.\n"
           "\n"
           "\t        -v  Outputs the name of the command, release number, service level,\n"
           "\t        service level date, and operating system used to build the command.\n"
           "\n"
           "\t        -q  Specifies quiet mode: print no messages other than error messages.\n"
           "\n"
           "\t        -r  Resume the specified preempted job steps. This option is valid\n"
           "\t        only for job steps that were preempted with the suspend method.\n"
           "\n"
           "\t        -m  Specifies one of the following  preempt methods:\n"
           "\t        su - suspend (default)\n"
           "\t        vc - vacate\n"
           "\t        rm - remove\n"
           "\t        sh - system hold\n"
           "\t        uh - user hold\n"
           "\t        -u  userlist\n"
           "\n"
           "\t        Is a blank-delimited list of users. When used with\n"
           "\t        the -h option, only the user's jobs monitored on the\n"
           "\t        machines in the hostlist are preempted or resumed. When\n"
           "\t        used alone, only the user's jobs monitored by the machine\n"
           "\t        issuing the command are preempted or resumed.\n"
           "\n"
           "\t        -h  hostlist\n"
           "\n"
           "\t        Is a blank-delimited list of machine names. All jobs\n"
           "\t        monitored on machines in this list are preempted or resumed.\n"
           "\t        When issued with the -u option, the user list is used to\n"
           "\t        further select jobs to be preempted or resumed.\n"
           "\n"
           "\t        joblist\n"
           "\n"
           "\t        Is a blank-delimited list of jobs of the form host.jobid.stepid .\n"
           "\n"
           "\t        host   : the name of machine to which the job was submitted.\n"
           "\t        The default is the local machine.\n"
           "\t        jobid  : the job ID assigned to the job when it was submitted\n"
           "\t        using the vdsubmit command. jobid is required.\n"
           "\t        stepid : the step ID assigned to the job when it was submitted\n"
           "\t        using the vdsubmit command. The default is to include\n"
           "\t        all the steps of the job.\n"
           "\n"
           "\t        NOTE: When the -h flag is specified, all jobs submitted by\n"
           "\t        this user are preempted or resumed, unless the -u option is\n"
           "\t        also specified, in which case all jobs both submitted by\n"
           "\t        users in user list and monitored on machines in host list are\n"
           "\t        are preempted or resumed.\n");
}

[[noreturn]] void usageExit(vd::CommandFrame& frame, int status) { vd::usageExit(frame, usage, status); }

void sent() { dprintfx(0x83, 1, 65, "%1$s: request has been sent to Vandrel.\n", kProgram); }
void notSent() { dprintfx(0x83, 1, 66, "%1$s: request has not been sent to Vandrel.\n", kProgram); }

// What the words asked for; the lists are GetStrings's, freed here.
struct PreemptWords {
  PreemptWords() = default;
  PreemptWords(const PreemptWords&) = delete;
  PreemptWords& operator=(const PreemptWords&) = delete;
  ~PreemptWords() {
    vd::freeWordList(users);
    vd::freeWordList(hosts);
    vd::freeWordList(jobs);
  }

  int operation = 0;  // 1: -r
  int method = -1;    // -m's code; -1 none
  char** users = nullptr;
  char** hosts = nullptr;
  char** jobs = nullptr;
  bool quiet = false;
  int counted = 0;  // -r, -m, -u, -h and each job list
};

// Reads a list into *slot (replacing one read before); false for none:
// no word follows, or the next one is an option.
bool readList(vd::CommandFrame& frame, char*** word, char*** slot) {
  const bool atEnd = **word == nullptr;
  char** list = GetStrings(word);
  if (list == nullptr && !atEnd) frame.finish(kBadLine);  // 3861-010 printed
  if (list == nullptr || list[0] == nullptr) {
    vd::freeWordList(list);
    return false;
  }
  vd::freeWordList(*slot);
  *slot = list;
  return true;
}

// Reads every word into *out. A syntax error prints the usage and ends
// the run with 255.
void readWords(vd::CommandFrame& frame, char** argv, PreemptWords* out) {
  for (char** word = argv + 1; *word != nullptr;) {
    const char* w = *word;
    if (w[0] != '-') {
      readList(frame, &word, &out->jobs);
      ++out->counted;
      continue;
    }
    ++word;
    switch (w[1]) {
      case '?':
        usageExit(frame, 1);
      case 'H':
        extended_usage();
        frame.finish(0);
      case 'v':
        frame.version();
      case 'q':
        out->quiet = true;
        break;
      case 'r':
        out->operation = 1;
        ++out->counted;
        break;
      case 'm':
        // The next word is the method, whatever it begins with.
        if (*word == nullptr || (out->method = preemptMethodEnum(*word)) < 0) usageExit(frame, kBadLine);
        ++word;
        ++out->counted;
        break;
      case 'u':
        if (!readList(frame, &word, &out->users)) usageExit(frame, kBadLine);
        ++out->counted;
        break;
      case 'h':
        if (!readList(frame, &word, &out->hosts)) usageExit(frame, kBadLine);
        ++out->counted;
        break;
      default:
        usageExit(frame, kBadLine);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  vd::CommandFrame frame(kProgram, vd::kWithQuiet);
  if (Printer* p = frame.printers().out()) catd = p->catalogHandle();
  // A non-ASCII word ends this command with 255, not the frame's 1.
  if (NLS_CommandLineCheck(argc, argv, kProgram) != 0) {
    vd::printNonAsciiArguments(kProgram);
    frame.finish(kBadLine);
  }
  PreemptWords words;
  readWords(frame, argv, &words);
  if (words.counted == 0) usageExit(frame, kBadLine);

  VdPreemptParam record{words.operation, words.method, words.users, words.hosts, words.jobs};
  VdPreemptParam* requests[] = {&record, nullptr};
  VdError* error = nullptr;
  int result = vd_preempt_jobs(330, &error, requests, frame.printers().out());
  if (result != 0) {
    vd_error(&error, 1);
    if (!words.quiet) notSent();
  } else if (!words.quiet) {
    sent();
  }
  delete error;
  frame.finish(vd::shellStatus(result));
}
