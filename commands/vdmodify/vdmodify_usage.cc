/*
 * Prints vdmodify's short and long usage texts from catalogue entries of set 38 and from shared
 * fragments. usage() lays out the synopsis; extendedUsage() calls it first and then walks a table
 * of headings and paragraphs in print order. Apart from -p and -k, the option headings defined
 * here serve both outputs, so a change to one shows in the synopsis as well as in the long help.
 * Neither function ends the run; the caller does that and picks the status.
 */
#include "commands/vdmodify/vdmodify_usage.h"

#include "commands/support/usage_fragments.h"
#include "vdapi/log/dprintf.h"

namespace vdmodify {

namespace {

using vd::Frag;

constexpr const char* kProgram = "vdmodify";
// Flags for the bare newlines between entries, which have no set and number of their own.
constexpr int kPlain = D_ALWAYS | D_NOHEADER;

// The synopsis names -p and -k with other texts than their help headings:
// one set and number, two defaults (vdapi/messages/omit.list).
constexpr vd::CatalogEntry kDashPUsage = vd::catalogEntry(38, 26, " -p {preempt|nopreempt}");
constexpr vd::CatalogEntry kDashKUsage = vd::catalogEntry(38, 32, " -k keyword=value ...");

// The text has no newline at its end because the synopsis puts a closing bracket right after it;
// extendedUsage adds the line ends when it prints the same entry as a heading.
constexpr vd::CatalogEntry kDashCapXHead =
    vd::catalogEntry(38, 30,
                     " -X cluster_name");
// The first of the two closing newlines ends the last line, the second leaves an empty line. The
// loop in extendedUsage adds nothing after a paragraph, so without the second the -x heading would
// follow directly.
constexpr vd::CatalogEntry kDashCapXHelp =
    vd::catalogEntry(38, 31,
                     "     Indicates that the job step specified by jobstep should be modified\n"
                     "     in the remote cluster specified by cluster_name.\n"
                     "\n");
// For -x, -c, -m, -W, -C and -a the paragraph's number is the heading's plus 3 (here 13 and 16);
// for -p, -s, -X and -k it is the next number. A new entry needs a number not yet taken in set 38.
constexpr vd::CatalogEntry kDashXHead =
    vd::catalogEntry(38, 13,
                     " -x execution_factor");
// These values are not tested when the option is read: the check for -x takes digits that fit 32
// bits, so 7 passes it and goes on to vd_modify.
constexpr vd::CatalogEntry kDashXHelp =
    vd::catalogEntry(38, 16,
                     "     For Gang scheduling only, specifies the execution factor value.\n"
                     "     Valid values are 1 through 3 and 99.\n"
                     "\n");
constexpr vd::CatalogEntry kDashCHead =
    vd::catalogEntry(38, 14,
                     " -c consumable_cpus");
// The check for -c takes digits only, so 0 passes and -1 is refused before anything is sent.
constexpr vd::CatalogEntry kDashCHelp =
    vd::catalogEntry(38, 17,
                     "     Specifies the consumable cpu value.\n"
                     "\n"
                     "\t        Allows the CPU resource requirement to be reset to the specified value.\n"
                     "\t        This value can be any integer equal or greater than zero (0) and should\n"
                     "\t        follow the rules for the resources keyword in the job command file.\n"
                     "\n");
constexpr vd::CatalogEntry kDashMHead =
    vd::catalogEntry(38, 15,
                     " -m consumable_real_memory");
// A unit cannot be typed because the check for -m takes digits only: 512 is read as a 64-bit
// number, while 512MB is refused.
constexpr vd::CatalogEntry kDashMHelp =
    vd::catalogEntry(38, 18,
                     "     Specifies the consumable real memory value.\n"
                     "\n"
                     "\t        Allows the real memory requirement to be reset to the specified value.\n"
                     "\t        No units should be specified, as megabytes (MB) is assumed.\n"
                     "\t        This value can be any integer greater than zero (0) and should\n"
                     "\t        follow the rules for the resources keyword in the job command file.\n"
                     "\n");
constexpr vd::CatalogEntry kDashCapWHead =
    vd::catalogEntry(38, 20,
                     " -W wclimit_add_min");
// The value is an increase and not a new limit. The command hands over the minutes as typed, so 30
// goes to vd_modify as 30, with no conversion to seconds.
constexpr vd::CatalogEntry kDashCapWHelp =
    vd::catalogEntry(38, 23,
                     "     Specifies the additional time in minutes to add to the wall clock limits.\n"
                     "\n"
                     "\t        Both the hard and soft limits will be increased by the specified value.\n"
                     "\t        This value can be any integer greater than 0.\n"
                     "\n"
                     "\t        The increase will only be effective if a limit is originally set and\n"
                     "\t        not already exceeded. Please avoid making this modification right before\n"
                     "\t        a limit is going to expire. Due to the inter-daemon communication delays,\n"
                     "\t        a last minute modification may not succeed, even when it appears to be successful.\n"
                     "\n");
constexpr vd::CatalogEntry kDashCapCHead =
    vd::catalogEntry(38, 21,
                     " -C job_class");
// The class name goes to vd_modify as typed; the command itself does not look up whether such a
// class exists.
constexpr vd::CatalogEntry kDashCapCHelp =
    vd::catalogEntry(38, 24,
                     "     Specifies the job class name.\n"
                     "\n"
                     "\t        Allows the job class name to be reset to the specified value.\n"
                     "\n");
constexpr vd::CatalogEntry kDashAHead =
    vd::catalogEntry(38, 22,
                     " -a account_no");
constexpr vd::CatalogEntry kDashAHelp =
    vd::catalogEntry(38, 25,
                     "     Specifies the account number.\n"
                     "\n"
                     "\t        Allows the account number to be reset to the specified value.\n"
                     "\n");
// A refused -s value is reported under this same word, q_sysprio, so the two should change
// together.
constexpr vd::CatalogEntry kDashSHead =
    vd::catalogEntry(38, 28,
                     " -s q_sysprio");
// A negative priority can be given: the check for -s skips one leading minus sign before it looks
// for digits, so -5 passes and +5 does not.
constexpr vd::CatalogEntry kDashSHelp =
    vd::catalogEntry(38, 29,
                     "     For Backfill scheduling only, specifies the system priority.\n"
                     "\n"
                     "Allows the system priority of the step to be modified.\n"
                     "\n");
constexpr vd::CatalogEntry kDashPHelpHead =
    vd::catalogEntry(38, 26,
                     " -p preempt|nopreempt");
// The two words are compared without regard to case and sent as 1 for preempt and 0 for nopreempt.
// The yes and no of -k preemptable are not accepted by -p.
constexpr vd::CatalogEntry kDashPHelp =
    vd::catalogEntry(38, 27,
                     "     For Backfill scheduling only, specifies if the job step is preemptable.\n"
                     "\n"
                     "Allows the job step to be marked as preemptable or non preemptable.\n"
                     "\n");
constexpr vd::CatalogEntry kDashKHelpHead =
    vd::catalogEntry(38, 32,
                     " -k keyword=value ..");
constexpr vd::CatalogEntry kDashKHelp =
    vd::catalogEntry(38, 33,
                     "     Allows an arbitrary JCF keyword to be changed.\n"
                     "\n"
                     "     Valid values for 'keyword' are:\n"
                     "          account_no\n"
                     "          sk_connection\n"
                     "          sk_partition\n"
                     "          sk_rotate\n"
                     "          sk_shape\n"
                     "          sk_size\n"
                     "          class\n"
                     "          consumable_cpus\n"
                     "          consumable_memory\n"
                     "          execution_factor\n"
                     "          preemptable\n"
                     "          sysprio\n"
                     "          wallclock\n");
// Holds heading and paragraph in one entry and brings its own final newline, so extendedUsage
// needs no spacing after it.
constexpr vd::CatalogEntry kJobstepHelp =
    vd::catalogEntry(38, 19,
                     " jobstep\n"
                     "\n"
                     "Is the name of a job step to be modified using the form host.jobid.stepid\n"
                     "host   : the name of machine to which the job was submitted.\n"
                     "The default is the local machine.\n"
                     "jobid  : the job ID assigned to the job when it was submitted\n"
                     "using the vdsubmit command. jobid is required.\n"
                     "stepid : the step ID assigned to the job when it was submitted\n"
                     "using the vdsubmit command. stepid is required.\n");

// A heading of the long help and its paragraph (null: none).
struct HelpRow {
  // Points at a constant above or at what vd::fragment refers to; the row owns neither. It must
  // not be null, as the loop dereferences it untested.
  const vd::CatalogEntry* heading;
  // Null for the shared rows (-?, -H, -v and -q) and for the job step.
  const vd::CatalogEntry* paragraph;
};

}  // namespace

void usage() {
  // The outer braces hold the whole choice: -?, -H, -v or a request. In a request -q and -X are
  // each bracketed as optional, and the inner braces offer nine options of which one is taken,
  // matching main's refusal of a second modification. The job step comes last because main stops
  // reading options at the first word that is none. Each opening piece in the list needs its
  // closing one.
  vd::printSynopsis(kProgram, {Frag::kUsage,        Frag::kOpenBrace,    Frag::kDashQuestion, Frag::kBar,
                               Frag::kDashCapH,     Frag::kBar,          Frag::kDashV,        Frag::kBar,
                               Frag::kOpenBracket,  Frag::kDashQ,        Frag::kCloseBracket, Frag::kOpenBracket,
                               kDashCapXHead,       Frag::kCloseBracket, Frag::kOpenBrace,    kDashXHead,
                               Frag::kBar,          kDashCHead,          Frag::kBar,          kDashMHead,
                               Frag::kBar,          kDashCapWHead,       Frag::kBar,          kDashCapCHead,
                               Frag::kBar,          kDashAHead,          Frag::kBar,          kDashSHead,
                               Frag::kBar,          kDashPUsage,         Frag::kBar,          kDashKUsage,
                               Frag::kCloseBrace,   Frag::kWordJobstepTarget, Frag::kCloseBrace});
}

void extendedUsage() {
  usage();
  // usage() has already ended the synopsis line, so this leaves an empty line before the options
  // heading.
  dprintfx(kPlain, "\n");
  vd::printEntry(vd::fragment(Frag::kOptionsHeading), kProgram);
  dprintfx(kPlain, "\n\n");
  // The job step has to stay the last row: the loop leaves when it reaches that entry, so a row
  // added after it would not be printed.
  const HelpRow rows[] = {
      {&vd::fragment(Frag::kHelpQuestion), nullptr},
      {&vd::fragment(Frag::kHelpCapH), nullptr},
      {&vd::fragment(Frag::kHelpVersionOutputs), nullptr},
      {&vd::fragment(Frag::kHelpQuiet), nullptr},
      {&kDashCapXHead, &kDashCapXHelp},
      {&kDashXHead, &kDashXHelp},
      {&kDashCHead, &kDashCHelp},
      {&kDashMHead, &kDashMHelp},
      {&kDashCapWHead, &kDashCapWHelp},
      {&kDashCapCHead, &kDashCapCHelp},
      {&kDashAHead, &kDashAHelp},
      {&kDashSHead, &kDashSHelp},
      {&kDashPHelpHead, &kDashPHelp},
      {&kDashKHelpHead, &kDashKHelp},
      {&kJobstepHelp, nullptr},
  };
  for (const HelpRow& row : rows) {
    vd::printEntry(*row.heading, kProgram);
    // The step's paragraph is its heading's own text, and ends the help.
    if (row.heading == &kJobstepHelp) break;
    // Printed for rows without a paragraph too, where it parts the heading from the next one.
    dprintfx(kPlain, "\n\n");
    if (row.paragraph) vd::printEntry(*row.paragraph, kProgram);
  }
}

}  // namespace vdmodify
