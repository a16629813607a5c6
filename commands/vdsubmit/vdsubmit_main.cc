// vdsubmit: submits one job command file, or one typed on standard input,
// through the library's vd_submit_xtnd, and reports the outcome.
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <string>

#include "commands/support/command_printers.h"
#include "commands/support/exit_status.h"
#include "commands/support/job_dump.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/printer.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/log/version_line.h"
#include "vdapi/model/job.h"
#include "vdapi/submit/job_arrival.h"
#include "vdapi/submit/stdin_file.h"
#include "vdapi/submit/submit.h"

namespace {

const char kProgram[] = "vdsubmit";
constexpr int kMaxWords = 9;

// putenv keeps the pointer it is given, and the library reads the
// variable later in the run: both texts live until the end.
char g_emptyClusterList[] = "VD_CLUSTER_LIST=";
std::string* g_clusterList = nullptr;

vd::CommandPrinters* g_printers = nullptr;

void usage() {
  vd::CommandPrinters::use(g_printers->err());
  dprintfx(0x83, 2, 1, "%1$s: Usage: vdsubmit [-H] [-?] [-v] [-q] [-X {cluster_list | any}] [<cmdfile> | -]\n",
           kProgram);
}

void extendedUsage() {
  vd::CommandPrinters::use(g_printers->err());
  dprintfx(0x83, 2, 138,
           "%1$s: Usage: vdsubmit [-H] [-?] [-v] [-q] [-X {cluster_list | any}] [<cmdfile> | -]\n"
           "\n"
           "        Options:\n"
           "\n"
           "        -H  Provides extended help information.\n"
           "\n"
           "        -?  Provides a short usage message.\n"
           "\n"
           "        -v  Outputs the name of the command, release number, service level,\n"
           "        service level date, and operating system used to build the command.\n"
           "\n"
           "        -q  Specifies quiet mode: print no messages other than error messages.\n"
           "\n"
           "        -X  Specifies a blank-delimited list of cluster names or \n"
           "            the reserved word, any.\n"
           "            where:\n"
           "                - a single cluster name indicates that the job is \n"
           "                  to be submitted to that cluster.\n"
           "                - a list of multiple cluster names indicates that the\n"
           "                  job is be submitted to one of the clusters specified\n"
           "                  with the installation exit CLUSTER_METRIC\n"
           "                  choosing from the list.\n"
           "                - the reserved word, any, indicates that the job\n"
           "                  is to be submitted to any cluster defined by the\n"
           "                  installation exit CLUSTER_METRIC.\n"
           "\n"
           "        cmdfile\n"
           "\n"
           "        Is the name of the job command file containing Vandrel commands.\n"
           "\n"
           "        -   Specifies that Vandrel commands that would normally be in the\n"
           "\t    job command file are read from stdin. When entry is complete, press\n"
           "\t    Ctrl-D to end the input.\n"
           "\n"
           "        vdsubmit submits a job to Vandrel to be dispatched based upon job\n"
           "        requirements in the job command file.\n"
           "\n"
           "        You can submit both Vandrel jobs and NQS jobs. To submit NQS jobs,\n"
           "        the job command file must contain the shell script to be submitted to\n"
           "        the NQS node.\n"
           "\n",
           kProgram);
}

[[noreturn]] void finish(int status) {
  g_printers->release();
  exit(status);
}

// "-" alone, or followed by a blank or a newline: the job is on standard input.
bool isStdinWord(const char* w) { return w[0] == '-' && (w[1] == '\0' || w[1] == ' ' || w[1] == '\n'); }

struct Options {
  const char* file = nullptr;
  bool useStdin = false;
  bool quiet = false;
  bool dump = false;
  bool clusters = false;  // -X was given
  std::string clusterList = "VD_CLUSTER_LIST=";
};

// The effect of an option word other than -X: -q, -P and "-" set their
// option; -? and -H print their usage (status 0); any other word the
// short usage (status 1).
void takeOption(const char* w, Options& o) {
  if (isStdinWord(w)) {
    o.useStdin = true;
    return;
  }
  switch (w[1]) {
    case 'q':
      o.quiet = true;
      return;
    case 'P':
      o.dump = true;
      return;
    case '?':
      usage();
      finish(0);
    case 'H':
      extendedUsage();
      finish(0);
    default:
      usage();
      finish(1);
  }
}

// The words after -X at argv[i]: every one but the last goes into the
// cluster list (an option word among them also acts as that option), the
// last is the command file.
void takeClusterList(int argc, char** argv, int i, Options& o) {
  o.clusters = true;
  if (i >= argc) {
    usage();
    finish(1);
  }
  if (argv[i][0] == '-') {
    o.file = argv[i];
    return;
  }
  // With a single word after -X nothing is appended and no file is left
  // (a "-" given earlier still stands).
  o.file = i < argc - 1 ? argv[argc - 1] : nullptr;
  for (; i < argc - 1; i++) {
    if (argv[i][0] == '-') takeOption(argv[i], o);
    o.clusterList += argv[i];
    o.clusterList += ' ';
  }
}

Options walk(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    const char* w = argv[i];
    if (w[0] != '-') {
      o.file = w;
    } else if (!isStdinWord(w) && w[1] == 'X') {
      takeClusterList(argc, argv, i + 1, o);
      break;
    } else {
      takeOption(w, o);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  MyName = kProgram;
  vd::CommandPrinters printers(kProgram, vd::kWithStderr);
  g_printers = &printers;
  vd::CommandPrinters::use(printers.err());

  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "-v", 2) == 0) {
      vd::printVersionLine(kProgram, printers.out());
      finish(0);
    }
  }
  if (argc - 1 > kMaxWords) {
    usage();
    finish(1);
  }
  // An inherited list must never route this job.
  putenv(g_emptyClusterList);

  Options o = walk(argc, argv);
  if (o.file == nullptr && !o.useStdin) {
    usage();
    finish(1);
  }

  char* stdinFile = nullptr;
  const char* file = o.file;
  if (o.useStdin) {
    stdinFile = write_stdin();
    if (stdinFile == nullptr) finish(vd::shellStatus(-1));
    file = stdinFile;
    if (!o.quiet) dprintfx(0x83, 2, 2, "%1$s: Stdin job command file written to \"%2$s\".\n", kProgram, stdinFile);
  }

  int result = 0;
  if (o.clusters) {
    g_clusterList = new std::string(o.clusterList);
    if (putenv(g_clusterList->data()) != 0) {
      dprintfx(0x83, 2, 181, "%1$s: 3861-372 Error processing the -X flag.\n", kProgram);
      result = -1;
    }
  }

  JobManagement* jm = nullptr;
  Job* job = nullptr;
  VdError* err = nullptr;
  if (result != -1) result = vd_submit_xtnd(file, &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);

  vd::CommandPrinters::use(printers.err());
  if (err) {
    // Information on standard output (silenced by -q), errors on standard error.
    if (!o.quiet) {
      vd::CommandPrinters::use(printers.out());
      err->explain(0, 1);
    }
    vd::CommandPrinters::use(printers.err());
    err->explain(1, 1);
    delete err;
  }
  if (result == vd::kSubmitUnknown) {
    // The answer was lost after the job was complete: it may be queued, and
    // the library's error says so and how to find out. Saying it was not
    // submitted would invite a second copy.
  } else if (result != 0) {
    dprintfx(0x83, 2, 19, "%1$s: 3861-051 This job has not been submitted to Vandrel.\n", kProgram);
  } else {
    if (o.dump && job) {
      // The dump has always bound the default printer's catalogue to this
      // name: the messages after it keep reading so.
      if (Printer* p = Printer::defPrinter()) p->catalog("vandl.cat", "vdparse", 0);
      print_job(job, std::cout);
    }
    if (!o.quiet && job) {
      vd::CommandPrinters::use(printers.out());
      if (job->stepCount() > 1) {
        dprintfx(0x83, 2, 3, "%1$s: The job \"%2$s.%3$d\" with %4$d job steps has been submitted.\n", kProgram,
                 job->scheddHost().c_str(), job->number(), job->stepCount());
      } else {
        dprintfx(0x83, 2, 4, "%1$s: The job \"%2$s.%3$d\" has been submitted.\n", kProgram,
                 job->scheddHost().c_str(), job->number());
      }
    }
  }
  delete jm;
  if (stdinFile) {
    rm_temp_file(stdinFile);
    free(stdinFile);
  }
  finish(vd::shellStatus(result));
}
