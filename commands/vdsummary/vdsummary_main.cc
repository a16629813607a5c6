// vdsummary: the accounting report over job history files (the local
// HISTORY file, or the files named, such as vdacctmrg's global files). The
// program reads its options, turns the date ranges into times and the
// report and section words into bits, and hands each file to the library's
// summary, which accumulates the tables display_lists prints.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "commands/support/arg_check.h"
#include "commands/support/command_printers.h"
#include "commands/vdsummary/summary_job_formatter.h"
#include "vdapi/base/hosts.h"
#include "vdapi/client/api_process.h"
#include "vdapi/history/summary.h"
#include "vdapi/history/summary_dates.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/printer_obj.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/log/version_line.h"
#include "vdapi/model/step_machines.h"

namespace {

// With D_NLS the call takes two message catalogue numbers ahead of the default text, as in 16, 8
// below.
constexpr unsigned long long kMsg = D_ALWAYS | D_NOHEADER | D_NLS;
const char* const kName = "vdsummary";
// The two differ in their last six digits: a range's first date counts from 000000 and its second
// up to 235959, so the closing day is included whole and a range of a single day is valid.
const char* const kStartOfDay = "000000000000";
const char* const kEndOfDay = "000000235959";

vd::CommandPrinters* printers = nullptr;

// Needs `printers` to be set. exit does not unwind the stack, so destructors of main's locals do
// not run on this path: whatever relies on one must leave its scope before the call.
[[noreturn]] void finish(int status) {
  printers->release();
  exit(status);
}

void usageLine() {
  dprintfx(kMsg, 16, 8,
           "%1$s: Usage: vdsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] [-e <MM/DD/YYYY> to "
           "<MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] [-r <report>] [-j <jobname>] [-d "
           "<section>] [-c <class>] [-u <user>] [<filelist>]\n",
           kName);
}

void dateFormsLine() { dprintfx(kMsg, 16, 10, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n"); }

void usage() {
  usageLine();
  dateFormsLine();
}

[[noreturn]] void usageExit(int status) {
  usage();
  finish(status);
}

[[noreturn]] void extended_usage() {
  usageLine();
  dprintfx(kMsg, 15, 6, "%1$s\n", "");
  dprintfx(kMsg, 16, 9,
           "Options:\n\n"
           " -?  Provides a short usage message.\n\n"
           " -H  Provides extended help information.\n\n"
           " -v  Outputs the name of the command, release number, service level,\n"
           "     service level date, and operating system used to build the command.\n\n"
           " -x  Provides extended information. This option is meaningful only when used\n"
           "     with the -l option. You must enable the recording of accounting data\n"
           "     in order to collect information with the -x flag. To do this, specify\n"
           "     ACCT = A_ON A_DETAIL in your Vandl_config file.\n\n"
           " -l  Specifies that the long form of output is displayed.\n\n"
           " -s  Specifies the range of start date (queue date) for accounting data to be\n"
           "     included in this report. The format for entering date is either\n"
           "     MM/DD/YYYY (where MM is month, DD is day, YYYY is year), or is a string\n"
           "     of digits representing the number of seconds since 1970. The default is\n"
           "     to report all the data in the report.\n\n"
           " -e  Specifies the range of end date (completion date) for accounting data\n"
           "     to be included in this report. The format for entering date is either\n"
           "     MM/DD/YYYY (where MM is month, DD is day, YYYY is year), or is a string\n"
           "     of digits representing the number of seconds since 1970. The default is\n"
           "     to report all the data in the report.\n\n"
           " -u user\n\n"
           "     Specifies the user ID for whom accounting data is reported.\n\n"
           " -c class\n\n"
           "     Specifies the class for which the accounting data is reported.\n\n"
           " -g group\n\n"
           "     Specifies the Vandrel group for which the accounting data is \n"
           "     reported.\n\n"
           " -G unixgroup\n\n"
           "     Specifies the UNIX group for which the accounting data is reported.\n\n"
           " -a allocated\n\n"
           "     Specifies the hostname that was allocated to run the job(s). You can\n"
           "     specify host in short or long form.\n\n"
           " -r report\n\n"
           "     Specifies the report type. You can choose one or more of the following:\n\n"
           "        resource       : Provides CPU usage for all submitted jobs, including\n"
           "                         those that did not run. This is the default.\n"
           "        avgthroughput  : Provides average queue time, run time, and CPU time\n"
           "                         for jobs that ran for at least some period of time.\n"
           "        maxthroughput  : Provides maximum queue time, run time, and CPU time\n"
           "                         for jobs that ran for at least some period of time.\n"
           "        minthroughput  : Provides minimum queue time, run time, and CPU time\n"
           "                         for jobs that ran for at least some period of time.\n"
           "        throughput     : Selects all throughput reports.\n"
           "        numeric        : Reports CPU times in seconds rather than hours,\n"
           "                         minutes and seconds.\n\n"
           " -d section\n\n"
           "     Specifies the category (data section) for which you want to generate a\n"
           "     report. You can specify one or more of the following : user, group,\n"
           "     unixgroup, class, account, day, week, month, jobid, jobname, allocated, all.\n\n"
           " -j host.jobid\n\n"
           "     Specifies the job for which accounting data is reported. host is the\n"
           "     name of the machine to which the job was submitted. The default is the\n"
           "     local machine. jobid is the job ID assigned to the job when it was\n"
           "     submitted using the vdsubmit command. The entire host.jobid string is\n"
           "     required.\n\n"
           " filelist\n\n"
           "     Is a blank-delimited list of files containing the accounting data. \n"
           "     If not specified, the default is the local history file on the machine \n"
           "     from which the command was issued. \n"
           "     The command vdacctmrg can be used to combine history files \n"
           "     on different schedd machines into a single history file.\n\n");
  dateFormsLine();
  finish(0);
}

struct Word {
  const char* name;
  int bits;
};

// The bits of `word` in `words` (without regard to case); -1 when it is
// none of them.
template <size_t N>
int bitsOf(const char* word, const Word (&words)[N]) {
  // The whole word must match: "User" finds user, "use" finds nothing. The table's size is
  // deduced, so a row can be added without changing a count.
  for (const Word& w : words) {
    if (strcasecmp(word, w.name) == 0) return w.bits;
  }
  return -1;
}

int set_report_flag(const char* word) {
  // Each report has its own bit, and throughput combines three of them: 4 + 8 + 16 = 28. "all"
  // adds resource and numeric, 28 + 2 + 1 = 31, so it turns numeric on as well.
  const Word kWords[] = {{"all", 31},           {"resource", 2},       {"throughput", 28}, {"avgthroughput", 4},
                         {"minthroughput", 16}, {"maxthroughput", 8}, {"numeric", 1}};
  int bits = bitsOf(word, kWords);
  // -1 must not reach the caller: OR-ed into its mask it would set every bit. An unknown word
  // therefore ends the run here with status 1.
  if (bits >= 0) return bits;
  dprintfx(kMsg, 16, 4,
           "%1$s: 3861-311 %2$s is not a valid option for the -r flag.\nValid options are: all, resource, "
           "throughput, avgthroughput,\n minthroughput, maxthroughput, numeric.\n",
           kName, word);
  finish(1);
}

int set_section_flag(const char* word) {
  // Eleven sections hold one bit each, from 1 to 1024, and "all" is their sum, 2047. A new section
  // needs the next power of two and a larger "all", and the library's summary must know the bit,
  // since the mask is passed to it unchanged.
  const Word kWords[] = {{"all", 2047}, {"user", 1},    {"group", 2},     {"class", 4},
                         {"account", 8}, {"unixgroup", 16}, {"day", 32},  {"week", 64},
                         {"month", 128}, {"jobid", 256},    {"jobname", 512}, {"allocated", 1024}};
  int bits = bitsOf(word, kWords);
  if (bits >= 0) return bits;
  dprintfx(kMsg, 16, 7,
           "%1$s: 3861-318 %2$s is not a valid option for the -d flag.\nValid options are: all, user, group, class, "
           "account, unixgroup, day, week,\n month, jobid, jobname, allocated.\n",
           kName, word);
  finish(1);
}

// One date of a range: "all" is 0 (open); `timeOfDay` is the work text's
// time of day. A date that cannot be read ends the run with the usage.
int readDate(const char* text, const char* timeOfDay) {
  // Matched exactly, unlike the report and section words, which ignore case. 0 is also what main
  // puts in `dates` at the start, so "all" gives the same value as no date.
  if (strcmp(text, "all") == 0) return 0;
  string work(timeOfDay);
  if (get_start_date(text, timeOfDay, "date", &work, kName) != 0) usageExit(1);
  time_t t = time_cvt(work, "date", kName);
  if (t < 0) {
    dprintfx(kMsg, 16, 80, "%1$s: 3861-125 Unable to convert \"%2$s = %3$s\" to a valid date/time format.\n", kName,
             "date", work.c_str());
    usageExit(1);
  }
  return static_cast<int>(t);
}

// -s or -e: the first date is the option's value; "to" and a second date
// may follow as further words, consumed here by moving optind.
void readRange(int argc, char** argv, int* range) {
  // getopt has already moved optind past the option's value, so argv[optind] is the word after the
  // first date. For "-s A to B -l" that is "to"; the steps below move on to B and then to -l,
  // where getopt resumes. Without "to", range[1] keeps what it had: 0, unless an earlier range set
  // it.
  range[0] = readDate(optarg, kStartOfDay);
  if (optind >= argc || strcmp(argv[optind], "to") != 0) return;
  ++optind;
  if (optind >= argc || argv[optind][0] == '\0') {
    dprintfx(kMsg, 16, 5, "%1$s: 3861-312 Missing date for -s or -e flag\n", kName);
    usageExit(1);
  }
  range[1] = readDate(argv[optind], kEndOfDay);
  // An open end ("all") is later than any date.
  if (range[0] != 0 && range[1] != 0 && range[1] < range[0]) {
    dprintfx(kMsg, 16, 6, "%1$s: 3861-313 The date range specified is not valid.\n", kName);
    usageExit(1);
  }
  ++optind;
}

}  // namespace

// The printers come first because finish uses them; then the options, the configuration, the files
// and last the tables. The status is 0 for a report or requested help, 1 for a bad option, a
// configuration error or a file that fails.
int main(int argc, char** argv) {
  MyName = kName;
  printers = new vd::CommandPrinters(kName, 0);
  vd::requireAsciiArguments(argc, argv, kName);
  // Looks at each word's first two characters before any option is parsed, so "-r wrong -?" shows
  // the usage with status 0 instead of complaining about the report word.
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "-?", 2) == 0) usageExit(0);
  }
  // formatJob prints the usage detail from 3 up, so one -x is enough; further ones change nothing
  // in a job's block.
  int mode = 2;
  int longFlag = 0;
  int reportBits = 0, sectionBits = 0;
  // Two pairs: -s fills 0 and 1, -e fills 2 and 3, each as first and last moment; 0 leaves that
  // end open.
  int dates[4] = {0, 0, 0, 0};
  std::string group, unixGroup, user, jobClass, allocated, allocatedFull, job;
  // getopt prints no message of its own; the default case answers a bad option with the usage.
  opterr = 0;
  // POSIX order ("+"): a range's "to" and second date are consumed by
  // moving optind, which argument permutation would reorder.
  int c;
  while ((c = getopt(argc, argv, "+H?vxlg:G:u:c:a:j:r:d:e:s:")) != -1) {
    switch (c) {
      case 'H':
        extended_usage();
      case 'v':
        vd::printVersionLine(kName, printers->out());
        finish(0);
      case 'x':
        ++mode;
        break;
      case 'l':
        longFlag = 1;
        break;
      case 'g':
        group = optarg;
        break;
      case 'G':
        unixGroup = optarg;
        break;
      case 'u':
        user = optarg;
        break;
      case 'c':
        jobClass = optarg;
        break;
      case 'j':
        job = optarg;
        break;
      case 'a': {
        allocated = optarg;
        char domain[64] = "";
        getDomain(domain, sizeof domain);
        // Both names are passed on, since the host may be given in short or long form: with the
        // domain example.com, node1 is also handed over as node1.example.com.
        allocatedFull = allocated + "." + domain;
        break;
      }
      case 'r':
        reportBits |= set_report_flag(optarg);
        break;
      case 'd':
        sectionBits |= set_section_flag(optarg);
        break;
      case 's':
        readRange(argc, argv, &dates[0]);
        break;
      case 'e':
        readRange(argc, argv, &dates[2]);
        break;
      default:
        // A bad option and a missing value also come back as '?', but with optopt holding the
        // option's letter: -z leaves 'z' there and exits with 1. A ? inside a group, as in "-l?",
        // gets past the first scan, which sees only "-l", and is told apart by optopt.
        usageExit(c == '?' && optopt == '?' ? 0 : 1);
    }
  }
  if (reportBits == 0) reportBits = vd::kReportResource;
  // 15 is user, group, class and account: 1 + 2 + 4 + 8.
  if (sectionBits == 0) sectionBits = 15;

  // The configuration names the HISTORY file and binds recorded machines
  // to their names; named files are read without one, so its absence is
  // not reported here (an empty file name fails with its own line).
  vd::CommandPrinters::use(nullptr);
  try {
    ApiProcess::create(1);
    vd::CommandPrinters::use(printers->out());
  } catch (VdError* e) {
    // Printing was turned off for create; unless it is restored first, the error's explanation
    // would not be seen.
    vd::CommandPrinters::use(printers->out());
    e->explain(D_ALWAYS, 1);
    delete e;
    finish(1);
  }
  // Machines of old records may be retired or renamed: they stay in the
  // report under their recorded names.
  vd::setKeepUnresolvedMachines(true);

  bool failed = false;
  {
    // The long form is a block per job: flushed once, not per line.
    vd::FlushBatch batch;
    // Turns the library's result into success or failure: only a negative value is a failure. Each
    // call passes the same filters, masks and dates, so several files add to one report.
    auto summarize = [&](const char* file) {
      return vdsummary(file, summary_listing::formatJob, mode, group.c_str(), unixGroup.c_str(), user.c_str(),
                       jobClass.c_str(), allocated.c_str(), allocatedFull.c_str(), job.c_str(), reportBits,
                       sectionBits, dates, 210, longFlag) >= 0;
    };
    if (optind >= argc || argv[optind][0] == '\0') {
      failed = !summarize("");
    } else {
      // Stops at the first file that fails; later ones are not read.
      for (int i = optind; i < argc && !failed; ++i) failed = !summarize(argv[i]);
    }
    // The tables cover all the files together, so they are printed once, after the last. With -l
    // the job blocks are already written, and after a failure no partial totals are shown.
    if (!failed && !longFlag) display_lists();
  }
  // Stands outside the block above so that the batch is destroyed first; finish would end the
  // process without running its destructor.
  if (failed) finish(1);
  finish(0);
}
