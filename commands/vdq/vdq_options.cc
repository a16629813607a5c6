/*
 * Turns vdq's command line into a VdqOptions and refuses combinations that cannot work together.
 * ReadOptions walks the words once from left to right; the list readers take the same word pointer
 * and move it past what they use, and the flags already set let a later word be refused.
 * CheckOptions then fills in the default source and display, and CheckListOptions judges the job,
 * step and host lists, so both need ReadOptions to have finished. A refused combination ends the
 * process with status 1 and returns nothing to the caller.
 */
#include "commands/vdq/vdq_options.h"

#include <stdlib.h>
#include <string.h>

#include "commands/support/cluster_option.h"
#include "commands/support/fatal_messages.h"
#include "commands/support/word_lists.h"
#include "commands/vdq/records.h"
#include "commands/vdq/vdq_main.h"
#include "commands/vdq/vdq_state.h"
#include "vdapi/base/ids.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/log/dprintf.h"

namespace {

constexpr int kPlain = D_ALWAYS | D_NOHEADER;

// 3861-038 naming the option being read and the earlier one, then the
// usage and status 1.
[[noreturn]] void incompatible(const char* now, const char* before) {
  dprintfx(0x83, 1, 30, "%1$s: 3861-038 The %2$s option and the %3$s option are not compatible.\n", MyName, now,
           before);
  // usage already leaves for a nonzero status; the call after it lets the compiler see that this
  // function does not return.
  usage(1);
  vdq_exit(1);
}

// Refuses `now` when one of `earlier` (pairs of a flag and its name) came
// before it.
struct Earlier {
  int seen;
  const char* name;
};
// Looks only backwards: -l followed by -f is refused while -f is read. A pair is refused in both
// orders only if each option names the other, and when several earlier options clash the first in
// the list is the one printed.
void refuseAfter(const char* now, std::initializer_list<Earlier> earlier) {
  for (const Earlier& e : earlier) {
    if (e.seen) incompatible(now, e.name);
  }
}

// Callers print their own message first. An unknown option letter arrives without one, so the
// usage is then the whole answer.
[[noreturn]] void withUsage() {
  usage(1);
  vdq_exit(1);
}

// 3861-254 for `option` beside a job list, then the usage and status 1.
[[noreturn]] void jobListRefused(const char* option) {
  dprintfx(0x83, 14, 627, "%1$s: 3861-254 The %2$s option can not be used when a job list is also specified.\n",
           MyName, option);
  withUsage();
}

// True when a list word follows at `next`.
bool listFollows(char** next) { return *next != nullptr && (*next)[0] != '-'; }

// Entered with `word` on the first name: a bare word is passed as it stands, while -j is stepped
// over by the caller. GetProcs2 has to move `word` past the list, or the loop in ReadOptions would
// meet the same word again and take it for a second list.
void readJobList(char**& word, VdqOptions& o) {
  if (o.job_list) {
    dprintfx(0x83, 14, 332, "%1$s: 3861-273 A job list can be specified only once.\n", MyName);
    withUsage();
  }
  // Here the user list came first; the -u case of ReadOptions covers the other order. The same
  // split holds for -c and -R.
  if (o.u) {
    dprintfx(0x83, 14, 333, "%1$s: 3861-274 A job list can not be specified when a user list has also been specified.\n",
             MyName);
    vdq_exit(1);
  }
  if (o.c) jobListRefused("-c");
  if (o.R) jobListRefused("-R");
  o.job_list = 1;
  PROC_ID* ids = nullptr;
  int n = 0;
  int ok = GetProcs2(&word, &ids, &n);
  int nSteps = 0, nJobs = 0;
  if (ok && n > 0) ok = CreateSteplistJoblist2(&o.step_ids, &o.job_ids, ids, &nSteps, &nJobs);
  // The parsed ids are released before the outcome is judged, so the failing and the good path
  // both free them. The lists kept in `o` must therefore hold their own text.
  for (int i = 0; ids != nullptr && i < n; ++i) free(ids[i].host);
  free(ids);
  if (!ok || n <= 0 || (o.step_ids == nullptr && o.job_ids == nullptr)) {
    dprintfx(0x83, 14, 334, "%1$s: 3861-275 An error was detected while processing the list of job names.\n", MyName);
    vdq_exit(1);
  }
  o.step_id_count = nSteps;
  o.job_id_count = nJobs;
}

// Serves -f and -r, which share the `formats` array and therefore refuse each other. Reading
// starts from a count of 0, so a repeated option replaces its earlier list.
void readFormats(char**& word, VdqOptions& o) {
  int rc = GetUserFormatList(&word, o.formats, &o.format_count, CheckUserFormat, kVdqCategoryCount);
  // A first word without a percent sign gives 0 with an empty list, so -f jn is caught by the
  // count and not by the result.
  if (rc != 0 || o.format_count == 0) {
    dprintfx(0x83, 14, 330, "%1$s: 3861-271 An error was detected while processing the parameters of the -r or -f option.\n",
             MyName);
    vdq_exit(1);
  }
}

// Replaces each id by its full form in the array that GetStrings2 made. The first id that cannot
// be completed ends the loop, and since the process then exits, a half-converted list never
// reaches `o`.
void readReservations(char**& word, VdqOptions& o) {
  if (!listFollows(word)) {
    dprintfx(0x83, 14, 625,
             "%1$s: 3861-249 No reservation list was specified. A reservation list is required with the -R option.\n",
             MyName);
    withUsage();
  }
  int n = 0;
  char** ids = GetStrings2(&word, &n);
  bool bad = ids == nullptr || n == 0;
  for (int i = 0; !bad && i < n; ++i) {
    if (Cmd_Debug) dprintfx(kPlain, "relist[%d]=%s ", i, ids[i]);
    string full(ids[i]);
    if (formFullRid(full) < 0) {
      bad = true;
      break;
    }
    // The array keeps one separately allocated string per slot, so the old one is freed before its
    // replacement is stored.
    free(ids[i]);
    ids[i] = strdup(full.c_str());
    if (ids[i] == nullptr) OutOfMemory();
    if (Cmd_Debug) dprintfx(kPlain, "%s\n", ids[i]);
  }
  if (bad) {
    dprintfx(0x83, 14, 626, "%1$s: 3861-252 Encountered one or more errors while processing the list of reservation IDs.\n",
             MyName);
    vdq_exit(1);
  }
  o.reservations = ids;
  o.reservation_count = n;
}

bool inMulticluster() {
  auto config = vd::currentConfig();
  VdCluster* cluster = config ? config->cluster() : nullptr;
  if (cluster == nullptr || !cluster->multicluster()) return false;
  VdMCluster* mc = cluster->getMCluster();
  if (mc == nullptr) return false;
  mc->rel_ref(0);
  return true;
}

// Serves two cases of CheckListOptions: no job list at all, and a list that names a whole job
// where a step is needed.
[[noreturn]] void noStepWithHost() {
  dprintfx(0x83, 14, 446, "%1$s: 3861-278 A step id must be specified when the -w and -h options are specified.\n",
           MyName);
  withUsage();
}

}  // namespace

// Prints the line from small messages, each with its own pair of numbers; the brackets reuse 40
// and 41 throughout, so a new option needs only its own text. Status 0 returns, which
// extended_usage relies on to go on printing.
void usage(int status) {
  dprintfx(0x83, 1, 39, "Usage: %1$s", "vdq");
  dprintfx(0x83, 1, 40, " [");
  dprintfx(0x83, 1, 46, " -?");
  dprintfx(0x83, 1, 41, " ]");
  dprintfx(0x83, 1, 40, " [");
  dprintfx(0x83, 1, 44, " -H");
  dprintfx(0x83, 1, 41, " ]");
  dprintfx(0x83, 1, 40, " [");
  dprintfx(0x83, 1, 47, " -v");
  dprintfx(0x83, 1, 41, " ]");
  dprintfx(0x83, 1, 40, " [");
  dprintfx(0x83, 1, 48, " -x");
  // This bracket opens before the one around -x is closed, because -d is only accepted together
  // with -x.
  dprintfx(0x83, 1, 40, " [");
  dprintfx(0x83, 1, 74, " -d");
  dprintfx(0x83, 1, 41, " ]");
  dprintfx(0x83, 1, 41, " ]");
  dprintfx(0x83, 1, 40, " [");
  dprintfx(0x83, 1, 49, " -s");
  dprintfx(0x83, 1, 41, " ]");
  dprintfx(0x83, 1, 40, " [");
  dprintfx(0x83, 1, 51, " -l");
  dprintfx(0x83, 1, 41, " ]");
  dprintfx(0x83, 1, 40, " [");
  dprintfx(0x83, 1, 50, " -w");
  dprintfx(0x83, 1, 41, " ]");
  dprintfx(0x83, 1, 40, " [");
  dprintfx(0x83, 1, 187, " -X {cluster_list | all}");
  dprintfx(0x83, 1, 41, " ]");
  dprintfx(0x83, 1, 40, " [");
  dprintfx(0x83, 1, 52, " -j joblist | joblist");
  dprintfx(0x83, 1, 41, " ]");
  dprintfx(0x83, 1, 40, " [");
  dprintfx(0x83, 1, 53, " -u userlist");
  dprintfx(0x83, 1, 41, " ]");
  dprintfx(0x83, 1, 40, " [");
  dprintfx(0x83, 1, 54, " -h hostlist");
  dprintfx(0x83, 1, 41, " ]");
  dprintfx(0x83, 1, 40, " [");
  dprintfx(0x83, 1, 55, " -c classlist");
  dprintfx(0x83, 1, 41, " ]");
  dprintfx(0x83, 1, 40, " [");
  dprintfx(0x83, 1, 87, " -R");
  dprintfx(0x83, 42, 5, " reservationlist");
  dprintfx(0x83, 1, 41, " ]");
  dprintfx(0x83, 1, 40, " [");
  dprintfx(0x83, 1, 56, " -f category_list");
  dprintfx(0x83, 1, 41, " ]");
  dprintfx(0x83, 1, 40, " [");
  dprintfx(0x83, 1, 57, " -r category_list");
  dprintfx(0x83, 1, 41, " ]");
  dprintfx(0x83, 1, 40, " [");
  dprintfx(0x83, 1, 73, " -b");
  dprintfx(0x83, 1, 41, " ]");
  dprintfx(kPlain, "\n");
  if (status != 0) vdq_exit(1);
}

// Prints the short usage, then a heading and a description for each option; the options that take
// a list reuse their usage message as the heading. It ends in vdq_exit and does not return, and
// the H case in ReadOptions counts on that, having no break.
void extended_usage() {
  usage(0);
  dprintfx(kPlain, "\n");
  const char* gap = "\n\n";
  // The blank line after a text is usually a call of its own, joined by the comma, and so stays
  // out of the message; the texts of -X and of the %X categories end their lines themselves.
  dprintfx(0x83, 1, 58, "Options:"), dprintfx(kPlain, "%s", gap);
  dprintfx(0x83, 1, 60, " -?  Provides a short usage message."), dprintfx(kPlain, "%s", gap);
  dprintfx(0x83, 1, 59, " -H  Provides extended help information."), dprintfx(kPlain, "%s", gap);
  dprintfx(0x83, 1, 106,
           " -v  Outputs the name of the command, release number, service level,\n     service level date, and "
           "operating system used to build the command."),
      dprintfx(kPlain, "%s", gap);
  dprintfx(0x83, 14, 428, " -x  Provides extended information about a selected job."), dprintfx(kPlain, "%s", gap);
  dprintfx(0x83, 14, 655,
           " -d  Displays the user-specified unfiltered job command\n     file keyword statements. You can only specify "
           "the -d flag\n     in combination with the -x flag."),
      dprintfx(kPlain, "%s", gap);
  dprintfx(0x83, 14, 429,
           " -s  Provides information on why a selected list of jobs remain in\n     the Hold, NotQueued, Idle or "
           "Deferred state."),
      dprintfx(kPlain, "%s", gap);
  dprintfx(0x83, 14, 430,
           " -l  Specifies that a long listing be generated for each job for\n     which status is requested."),
      dprintfx(kPlain, "%s", gap);
  dprintfx(0x83, 14, 445,
           " -w  Provides Halvix ZRM CPU and real memory statistics\n     for running jobs only. This option only "
           "accepts a single hostname\n     and a single step id when used in conjunction with the -h flag."),
      dprintfx(kPlain, "%s", gap);
  dprintfx(0x83, 1, 187, " -X {cluster_list | all}"), dprintfx(kPlain, "%s", gap);
  dprintfx(0x83, 14, 666,
           "     List of clusters (or all) where vdq is to be executed.\n     This option must come after the joblist "
           "if both are to be used.\n\n");
  dprintfx(0x83, 1, 52, " -j joblist | joblist"), dprintfx(kPlain, "%s", gap);
  dprintfx(0x83, 14, 431,
           "     Is a blank-delimited list of job steps of the form \n     host.jobid.stepid where:\n\n     host   - "
           "name of the machine to which the job was submitted\n              (delimited by dot). Defaults to the "
           "local machine.\n     jobid  - job ID assigned to the job when it was submitted\n              using the "
           "vdsubmit command.\n     stepid - step ID assigned to the job step when it was submitted\n              "
           "using the vdsubmit command. Default is to include all\n              steps of the job."),
      dprintfx(kPlain, "%s", gap);
  dprintfx(0x83, 1, 53, " -u userlist"), dprintfx(kPlain, "%s", gap);
  dprintfx(0x83, 14, 432,
           "     Is a blank-delimited list of users. When used with -h option,\n     only the user's jobs monitored on "
           "the machines in the hostlist\n     are queried. When used alone, only the user's jobs monitored \n     on "
           "the schedd host are queried."),
      dprintfx(kPlain, "%s", gap);
  dprintfx(0x83, 1, 54, " -h hostlist"), dprintfx(kPlain, "%s", gap);
  dprintfx(0x83, 14, 433,
           "     Is a blank-delimited list of machines. If the -s flag is not\n     specified, all jobs monitored on the "
           "machines in the hostlist\n     are queried. If the -s flag is specified, the list of machines\n     is "
           "considered when determining why a job remains in Idle state.\n     When used with -u option, the userlist "
           "is used to further select\n     jobs for querying."),
      dprintfx(kPlain, "%s", gap);
  dprintfx(0x83, 1, 55, " -c classlist"), dprintfx(kPlain, "%s", gap);
  dprintfx(0x83, 14, 434,
           "     Is a blank-delimited list of classes. If -s option is specified,\n     this option is ignored. When used "
           "with -h option, only the classes\n     specified on the machines in the hostlist are queried. When\n     "
           "used alone, only the classes specified on the schedd host\n     are queried."),
      dprintfx(kPlain, "%s", gap);
  dprintfx(0x83, 1, 87, " -R");
  dprintfx(0x83, 42, 5, " reservationlist"), dprintfx(kPlain, "%s", gap);
  dprintfx(0x83, 14, 618,
           "     Specifies a blank-delimited list of reservation IDs.\n     Input for the reservation IDs take the form "
           "[host.]rid[.r] where:"),
      dprintfx(kPlain, "%s", gap);
  dprintfx(0x83, 42, 6,
           "     host - Is the name of the schedd machine to which the reservation\n            was submitted. The "
           "default is the local machine.\n     rid  - Is the ID assigned to the reservation when it was created.\n     "
           "       A reservation ID is required.\n     r    - Indicates that this is a reservation ID. Optional."),
      dprintfx(kPlain, "%s", gap);
  dprintfx(0x83, 1, 56, " -f category_list"), dprintfx(kPlain, "%s", gap);
  // The text is a format string, so each category's percent sign is doubled: %%jn prints as %jn.
  dprintfx(0x83, 14, 435,
           "     Specifies that a listing consisting of fields specified in\n     category_list be generated for each job "
           "for which status is\n     requested. The category_list is a blank delimited list and can be\n     any "
           "combinations and permutations of the following categories:\n\n     %%jn    Job Name\n     %%sn    Step "
           "Name\n     %%id    Step ID\n     %%o     Owner\n     %%st    Status\n     %%dq    Queue Date\n     %%dd    "
           "Dispatch Date\n     %%dc    Completion Date\n     %%dh    Hold Date\n     %%cc    Completion Code\n     "
           "%%p     User Priority\n     %%is    Virtual Image Size\n     %%jt    Job Type (serial/parallel/pvm)\n     "
           "%%nh    Number of hosts allocated to job\n     %%c     Class\n     %%gl    Vandrel Group\n     %%gu    Unix "
           "Group\n     %%a     Account Number\n     %%h     Host (First hostname if more than one host allocated to "
           "job)"),
      dprintfx(kPlain, "\n");
  dprintfx(0x83, 14, 619, "     %%R     Reservation ID"), dprintfx(kPlain, "\n");
  dprintfx(0x83, 14, 669, "     %%X     Scheduling Cluster\n");
  dprintfx(0x83, 14, 670, "     %%Xs    Submitting Cluster\n");
  dprintfx(0x83, 14, 682, "     %%Xf    Sending Cluster\n");
  dprintfx(0x83, 14, 671, "     %%Xk    Requested Cluster\n");
  dprintfx(0x83, 14, 674, "     %%Xu    Submitting User\n"), dprintfx(kPlain, "\n");
  dprintfx(0x83, 1, 57, " -r category_list"), dprintfx(kPlain, "%s", gap);
  dprintfx(0x83, 14, 436,
           "     Specifies that a raw listing consisting of fields\n     specified in category_list be generated for "
           "each machine for which\n     status is requested. The supported categories of -r option are the\n     "
           "same as those associated with the -f option.\n\n     NOTE: -f, -r, -l options are mutually exclusive."),
      dprintfx(kPlain, "\n");
  dprintfx(0x83, 1, 73, " -b"), dprintfx(kPlain, "%s", gap);
  dprintfx(0x83, 14, 705,
           "     Displays a summary listing of jobs with jobtype=skyloom that includes Sky Loom information\n\n     "
           "NOTE: -f, -r, -w, -d and -l options are mutually exclusive with -b."),
      dprintfx(kPlain, "%s", gap);
  vdq_exit(0);
}

// Reads until the null that ends argv, so the word count is not needed. Options act in the order
// given, and an error stops the run at the word that causes it, before later words are looked at.
void ReadOptions(int argc, char** argv, VdqOptions& o) {
  (void)argc;
  char** word = argv + 1;
  while (*word != nullptr) {
    const char* w = *word;
    // A word without a dash starts a job list, so vdq a.12.0 and vdq -j a.12.0 take the same path.
    if (w[0] != '-') {
      readJobList(word, o);
      continue;
    }
    // Stepping first leaves `word` on the option's list, where listFollows and the list readers
    // expect it.
    ++word;
    // Only the character after the dash counts: -ls is read as -l. A lone dash has the terminator
    // there and falls to the default.
    switch (w[1]) {
      // main answers these three letters itself when they come first; here they are met after
      // other options. None of the three cases comes back, so they need no break.
      case '?':
        usage(0);
        vdq_exit(0);
      case 'H':
        extended_usage();
      case 'v':
        vdq_version();
      case 'D':
        if (strcmp(w, "-DEBUG") == 0) Cmd_Debug = 1;
        break;
      case 'x':
        if (o.s || o.r || o.f) {
          dprintfx(0x83, 14, 326, "%1$s: 3861-267 The -x option is not compatible with the -s, -r, or -f options.\n",
                   MyName);
          withUsage();
        }
        refuseAfter("-x", {{o.w, "-w"}});
        o.x = 1;
        // Sources and displays are collected as bits, so a mix stays visible: 0x2 and 0x80 give
        // 0x82, which CheckOptions does not accept.
        o.query_source |= 0x2;
        break;
      case 'd':
        refuseAfter("-d", {{o.b, "-b"}});
        // A missing -x is not reported here because it may still follow; CheckOptions demands it
        // once the whole line is read.
        if (o.w || o.l || o.f || o.s || o.r || o.u || o.c || o.R) {
          dprintfx(0x83, 1, 31, "%1$s: 3861-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
                   MyName, "-d", "-l, -s, -f, -c, -u, -w, -r, -R or -b");
          withUsage();
        }
        o.d = 1;
        o.display_type |= 0x40;
        break;
      case 's':
        refuseAfter("-s", {{o.b, "-b"}, {o.u, "-u"}, {o.x, "-x"}, {o.r, "-r"}, {o.f, "-f"}, {o.c, "-c"}, {o.w, "-w"},
                           {o.d, "-d"}, {o.R, "-R"}});
        o.s = 1;
        o.query_source |= 0x4;
        break;
      case 'l':
        refuseAfter("-l", {{o.r, "-r"}, {o.f, "-f"}, {o.w, "-w"}, {o.d, "-d"}, {o.b, "-b"}});
        o.l = 1;
        o.display_type |= 0x1;
        break;
      case 'w':
        refuseAfter("-w", {{o.l, "-l"}, {o.f, "-f"}, {o.s, "-s"}, {o.x, "-x"}, {o.r, "-r"}, {o.c, "-c"}, {o.R, "-R"},
                           {o.d, "-d"}, {o.b, "-b"}});
        o.w = 1;
        // A plain assignment loses nothing: the other options that set a source, -x, -s and -b,
        // have just been refused.
        o.query_source = 0x40;
        break;
      case 'b':
        refuseAfter("-b", {{o.r, "-r"}, {o.f, "-f"}, {o.w, "-w"}, {o.d, "-d"}, {o.l, "-l"}});
        o.b = 1;
        o.query_source |= 0x80;
        break;
      case 'X': {
        o.X = 1;
        auto config = vd::currentConfig();
        // The cluster names are read before the environment is checked, and outside a multicluster
        // the run ends with status 0 after a message, not as an error. Clashes with -x and -w wait
        // for CheckOptions, which covers both orders at once.
        GetClusters(&word, config ? config->cluster() : nullptr, o.clusters);
        if (!inMulticluster()) {
          dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
          vdq_exit(0);
        }
        break;
      }
      case 'j':
        readJobList(word, o);
        break;
      case 'u':
        if (o.s) {
          dprintfx(0x83, 14, 318, "%1$s: 3861-253 The -u option and the -s option are incompatible.\n", MyName);
          withUsage();
        }
        refuseAfter("-u", {{o.w, "-w"}});
        if (o.job_list) {
          dprintfx(0x83, 14, 320, "%1$s: 3861-261 The -u option can not be used when a job list has already been specified.\n",
                   MyName);
          withUsage();
        }
        // A missing list and a list that cannot be read are told apart: the first brings the
        // usage, the second only its message.
        if (!listFollows(word)) {
          dprintfx(0x83, 14, 317, "%1$s: 3861-251 No userlist was specified. A userlist is required with the -u option.\n",
                   MyName);
          withUsage();
        }
        o.u = 1;
        o.users = GetStrings2(&word, &o.user_count);
        if (o.users == nullptr || o.user_count == 0) {
          dprintfx(0x83, 14, 322, "%1$s: 3861-263 Encountered one or more errors while processing the list of user names.\n",
                   MyName);
          vdq_exit(1);
        }
        break;
      case 'h':
        // No clash is tested for -h here, since its use depends on -s, -w and the job list, which
        // may come later; CheckListOptions decides.
        if (!listFollows(word)) {
          dprintfx(0x83, 14, 316, "%1$s: 3861-250 No hostlist was specified. A hostlist is required with the -h option.\n",
                   MyName);
          withUsage();
        }
        o.h = 1;
        o.hosts = GetHosts2(&word, &o.host_count);
        if (o.hosts == nullptr || o.host_count == 0) {
          dprintfx(0x83, 14, 321, "%1$s: 3861-262 Encountered one or more errors while processing the list of host names.\n",
                   MyName);
          vdq_exit(1);
        }
        break;
      case 'c':
        if (o.s) {
          dprintfx(0x83, 14, 323, "%1$s: 3861-264 The -c option and the -s option are incompatible.\n", MyName);
          withUsage();
        }
        refuseAfter("-c", {{o.w, "-w"}, {o.d, "-d"}});
        if (o.job_list) jobListRefused("-c");
        if (!listFollows(word)) {
          dprintfx(0x83, 14, 324, "%1$s: 3861-265 No class list was specified. A class list is required with the -c option.\n",
                   MyName);
          withUsage();
        }
        o.c = 1;
        o.classes = GetStrings2(&word, &o.class_count);
        if (o.classes == nullptr || o.class_count == 0) {
          dprintfx(0x83, 14, 325, "%1$s: 3861-266 Encountered one or more errors while processing the list of class names.\n",
                   MyName);
          vdq_exit(1);
        }
        break;
      case 'R':
        refuseAfter("-R", {{o.b, "-b"}, {o.s, "-s"}, {o.w, "-w"}, {o.d, "-d"}});
        if (o.job_list) jobListRefused("-R");
        o.R = 1;
        readReservations(word, o);
        break;
      case 'f':
        refuseAfter("-f", {{o.l, "-l"}, {o.s, "-s"}, {o.x, "-x"}, {o.r, "-r"}, {o.w, "-w"}, {o.d, "-d"}});
        o.f = 1;
        o.display_type |= 0x4;
        readFormats(word, o);
        break;
      case 'r':
        refuseAfter("-r", {{o.l, "-l"}, {o.s, "-s"}, {o.x, "-x"}, {o.f, "-f"}, {o.w, "-w"}, {o.d, "-d"}, {o.b, "-b"}});
        o.r = 1;
        o.display_type |= 0x8;
        readFormats(word, o);
        break;
      default:
        withUsage();
    }
  }
}

// Works on the complete set of options, so their order on the command line no longer matters. main
// compares `query_source` and `display_type` with single values, so both must leave here as one
// value and not as a mix.
void CheckOptions(VdqOptions& o) {
  if (o.X && (o.x || o.w)) {
    dprintfx(0x83, 1, 30, "%1$s: 3861-038 The %2$s option and the %3$s option are not compatible.\n", MyName, "-X",
             "-x or -w");
    vdq_exit(1);
  }
  if (o.job_list || o.u || o.h || o.R || o.c) query_all_jobs = 0;
  if (o.d && !o.x) {
    dprintfx(0x83, 14, 685, "%1$s: 3861-416 The %2$s option must be specified with the %3$s option.\n", MyName, "-d",
             "-x");
    vdq_exit(1);
  }
  if (o.query_source == 0) o.query_source = 1;
  // The display default follows the source: plain vdq gets source 1 and display 2, -s gets 4 and
  // 1, and -x -d keeps 2 and 0x40.
  if (o.display_type == 0) o.display_type = o.query_source == 4 ? 1 : 2;
  int d = o.display_type, q = o.query_source;
  bool displayOk = d == 1 || d == 2 || d == 4 || d == 8 || d == 0x40;
  bool sourceOk = q == 1 || q == 2 || q == 4 || q == 0x40 || q == 0x80;
  if (!displayOk || !sourceOk) InternalErrors();
}

void CheckListOptions(VdqOptions& o) {
  if (o.s && !o.job_list) {
    dprintfx(0x83, 14, 319, "%1$s: 3861-255 A job list must be specified if the -s option is used.\n", MyName);
    withUsage();
  }
  // Hosts beside a job list have a use in two cases only: -s passes them to the analysis, and -w
  // hands them to ProcessZrmStat.
  if (o.job_list && o.h && !o.s && !o.w) {
    dprintfx(0x83, 14, 336,
             "%1$s: 3861-277 The -h option is compatible with a job list only when the -s option is also specified.\n",
             MyName);
    withUsage();
  }
  // With both options main passes the hosts and step ids to ProcessZrmStat, so the checks below
  // let through no more than one of each. An empty host list cannot arrive here, as ReadOptions
  // has refused it.
  if (o.w && o.h) {
    if (!o.job_list) noStepWithHost();
    if (o.host_count > 1) {
      dprintfx(0x83, 14, 447, "%1$s: 3861-279 The -w option only supports a single hostname.\n", MyName);
      withUsage();
    }
    // One whole job is enough to be refused, even beside a single step id, because main passes
    // only step ids on this path.
    if (o.job_id_count > 0) noStepWithHost();
    if (o.step_id_count > 1) {
      dprintfx(0x83, 14, 448, "%1$s: 3861-280 The combination of -w and -h only supports a single step id.\n", MyName);
      withUsage();
    }
  }
}
