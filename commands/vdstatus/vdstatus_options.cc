/*
 * Turns the command's words into a VdstatusOptions. ReadOptions() walks argv once from left to
 * right and shares its cursor by reference with the helpers that read an option's word list.
 * Conflicts are found by testing a table of rules against the flags set so far, so the order of
 * the words matters. Refusals go through usage() or vdstatus_exit(), which do not return, and the
 * code after them relies on that.
 */
#include "commands/vdstatus/vdstatus_options.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "commands/support/cluster_option.h"
#include "commands/support/cluster_passes.h"
#include "commands/support/word_lists.h"
#include "commands/vdq/user_format_list.h"
#include "commands/vdstatus/skyloom_listings.h"
#include "commands/vdstatus/vdstatus_state.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/log/dprintf.h"

namespace vdstatus {

namespace {

constexpr int kNls = 0x83;

// One option's conflict rule: the options that refuse it when read before
// it, and the list its message names. The -a row also refuses an earlier
// -l, which its text does not name.
struct ConflictRule {
  char option;
  // Each letter must be one flagOf() knows, as its result is dereferenced without a test.
  const char* refusedAfter;
  const char* listText;
};

// Example of the order: "-l -a" is refused because the row of a holds l, while "-a -l" passes
// because the row of l has no a. No row holds its own letter, so repeating an option passes the
// check. The texts are written by hand and must be kept in step with the letters.
const ConflictRule kRules[] = {
    {'l', "frRFMCBP", "-B, -C, -F, -M, -P, -R, -f, -r"},
    {'a', "frRFMCbBPl", "-B, -C, -F, -M, -P, -R, -b, -f, -r"},
    {'f', "FrlaRMCbBP", "-B, -C, -F, -M, -P, -R, -a, -b, -l, -r"},
    {'r', "FflRMCbBP", "-B, -C, -F, -M, -P, -R, -b, -f, -l"},
    {'R', "frlaFMCbBP", "-B, -C, -F, -M, -P, -a, -b, -f, -l, -r"},
    {'M', "frlaFCbBP", "-B, -C, -F, -P, -a, -b, -f, -l, -r"},
    {'F', "frlaRMCbBP", "-B, -C, -M, -P, -R, -a, -b, -f, -l, -r"},
    {'C', "FflRMbBP", "-B, -F, -M, -P, -R, -b, -f, -l"},
    {'b', "RFMaCBPfrh", "-B, -C, -F, -M, -P, -R, -a, -f, -h, -r"},
    {'B', "RFMaCbPfrhl", "-C, -F, -M, -P, -R, -a, -b, -f, -h, -l, -r"},
    {'P', "RFMaCbBfrhl", "-B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r"},
    {'h', "bBP", "-b, -B, -P"},
};

// Returns the flag's address so that one lookup serves both the test and the setting. An option
// added to the rules needs a case here, or its check would dereference null.
int* flagOf(VdstatusOptions& o, char option) {
  switch (option) {
    case 'l': return &o.l;
    case 'a': return &o.a;
    case 'f': return &o.f;
    case 'r': return &o.r;
    case 'R': return &o.R;
    case 'M': return &o.M;
    case 'F': return &o.F;
    case 'C': return &o.C;
    case 'X': return &o.X;
    case 'h': return &o.h;
    case 'b': return &o.b;
    case 'B': return &o.B;
    case 'P': return &o.P;
    default: return nullptr;
  }
}

// Refuses `option` when one of its conflicting options was read; else
// marks it read.
void checkAndSet(VdstatusOptions& o, char option) {
  // An option without a row would be set without any check.
  for (const ConflictRule& rule : kRules) {
    if (rule.option != option) continue;
    for (const char* p = rule.refusedAfter; *p; ++p) {
      // The flag of the new option is still untouched at this point; it is set after every letter
      // of the row has passed.
      if (*flagOf(o, *p) == 0) continue;
      // vdq prints this message too, with the option as a text.
      const char name[] = {'-', option, '\0'};
      dprintfx(kNls, 1, 31, "%1$s: 3861-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
               MyName, name, rule.listText);
      // Ends the run, so just the first conflict found is reported, though the message lists all
      // the options its row's text names.
      usage(1);
    }
  }
  *flagOf(o, option) = 1;
}

// A host list; an empty one (the next word is an option) counts as none.
char** hostList(char**& word) {
  // The callee gets the address of the cursor itself, so where it leaves the cursor is where the
  // option loop goes on.
  char** list = GetHosts(&word);
  // Turning an empty list into null lets callers test for hosts with a null check alone, as main
  // does for -F.
  if (list != nullptr && list[0] == nullptr) {
    free(list);
    return nullptr;
  }
  return list;
}

// Frees the words and then the array that holds them; the list must end in a null pointer. Null is
// accepted because the lists in VdstatusOptions start that way, so a first -h or -B can call this
// too.
void freeList(char** list) {
  if (list == nullptr) return;
  for (char** p = list; *p; ++p) free(*p);
  free(list);
}

void readCategories(char**& word, VdstatusOptions& o) {
  // kMaxCategories is also the length of o.codes, which makes it the bound for what may be stored
  // there.
  int rc = GetUserFormatList(&word, o.codes, &o.code_count, CheckUserFormat, kMaxCategories);
  if (rc != 0) usage(1);
  // A reading that succeeds but yields no category is refused as well, with a message of its own
  // before the usage text.
  if (o.code_count == 0) {
    dprintfx(kNls, 15, 88, "%1$s: 3861-296 An invalid category associated with -f or -r option has been specified.\n",
             MyName);
    usage(1);
  }
}

void readSkyloomWords(char**& word, VdstatusOptions& o, bool basePartitions) {
  // A repeated -B or -P replaces the earlier words. The two options can share sk_list because each
  // one's rule refuses the other.
  freeList(o.sk_list);
  o.sk_list = GetStrings(&word);
  // The words are mandatory, unlike those of a host list, so a null list and an empty one are both
  // refused. Nothing is freed here, as usage() ends the process.
  if (o.sk_list == nullptr || o.sk_list[0] == nullptr) {
    if (basePartitions) {
      dprintfx(kNls, 43, 3, "%1$s: 3861-848 No %2$s was specified. %3$s is required with the %4$s option.\n", MyName,
               "base partition list", "A base partition list", "-B");
    } else {
      dprintfx(kNls, 43, 3, "%1$s: 3861-848 No %2$s was specified. %3$s is required with the %4$s option.\n", MyName,
               "partition list", "A partition list", "-P");
    }
    usage(1);
  }
  o.sk_flags = basePartitions ? kSkyloomBasePartitions : kSkyloomPartitions;
}

void readClusters(char**& word, VdstatusOptions& o) {
  std::shared_ptr<vd::Configuration> config = vd::currentConfig();
  VdCluster* local = config ? config->cluster() : nullptr;
  // No configuration, no local cluster and a cluster outside a multicluster all end in a null mc,
  // and so in the same message.
  VdMCluster* mc = local != nullptr && local->multicluster() ? local->getMCluster() : nullptr;
  if (mc == nullptr) {
    dprintfx(kNls, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
    // Status 0: the lack of a multicluster is reported but does not count as a failure.
    vdstatus_exit(0);
  }
  // mc was needed just to show that a multicluster exists, so its reference is given back before
  // the names are read against the local cluster.
  mc->rel_ref(0);
  GetClusters(&word, local, o.clusters);
}

}  // namespace

// The status is the caller's: 0 when the text was asked for with -?, 1 when a command line is
// refused.
void usage(int status) {
  dprintfx(kNls, 15, 104,
           "%1$s: Usage: vdstatus [-?] [-H] [-v] [-R] [-F] [-M] [-l] [-C] [-b] [-B {base_partition_list | all}] "
           "[-P {partition_list | all}] [-X {cluster_list | all}] [-f category_list] [-r category_list] "
           "[-h hostlist | hostlist]\n",
           MyName);
  vdstatus_exit(status);
}

void extended_usage() {
  // The whole text is a format string, so a literal percent sign has to be doubled: "%%sca" is
  // printed as "%sca". A category added to the list needs the same. MyName fills the sole
  // argument, %1$s.
  dprintfx(kNls, 15, 105,
           "%1$s: Usage: vdstatus [-?] [-H] [-v] [-R] [-F] [-M] [-l] [-a] [-C] [-b] [-B {base_partition_list | all}] "
           "[-P {partition_list | all}] [-X {cluster_list | all}] [-f category_list] [-r category_list] "
           "[-h hostlist | hostlist]\n"
           "\n"
           "Options:\n"
           "                -?  Provides a short usage message.\n"
           "\n"
           "                -H  Provides extended help information.\n"
           "\n"
           "                -v  Outputs the name of the command, release number, service level,\n"
           "                service level date, and operating system used to build the command.\n"
           "\n"
           "                -R  Displays status of consumable resources associated with\n"
           "                selected machines.\n"
           "\n"
           "                -F  Displays status of floating consumable resources associated with\n"
           "                the Vandrel cluster.\n"
           "\n"
           "                -M  Displays status of MCMs associated with the selected machines.\n"
           "                -l  Specifies that a long listing be generated for each machine for\n"
           "                which status is requested.\n"
           "\n"
           "                -a  Displays status of the the actual physical adapters on each machine.\n"
           "\n"
           "                -C  Displays cluster information defined in the administration file.\n"
           "\n"
           "                -b  Displays status information for the Skyloom system.\n"
           "\n"
           "                -B  Displays status information for the specified base partitions in the Sky Loom "
           "system.\n"
           "\n"
           "                -P  Displays status information for the specified partitions in the Sky Loom system.\n"
           "\n"
           "                -X  List of clusters (or all) where vdstatus is to be executed.\n"
           "\n"
           "                -f category_list\n"
           "                Specifies that a short listing consisting of fields specified in\n"
           "                category list be generated for each machine for which status is\n"
           "                requested. Each category that you specify must be preceded by\n"
           "                a percent sign. This flag allows you to create a customized\n"
           "                version of the standard vdstatus listing. The category list is a\n"
           "                blank delimited list and can be any combinations and permutations\n"
           "                of the following categories:\n"
           "                %%n     Machine Name\n"
           "                %%sca   Schedd Availability\n"
           "                %%sta   Startd Availability\n"
           "                %%scs   State of the schedd daemon\n"
           "                %%sts   State of the startd daemon\n"
           "                %%inq   Number of jobs in the queue that are\n"
           "                scheduled from this machine\n"
           "                %%act   Number of jobs that the schedd has dispatched\n"
           "                %%r     Number of jobs running on this machine\n"
           "                %%l     Berkeley one-minute load average\n"
           "                %%i     Number of seconds since keyboard or mouse\n"
           "                activity was detected\n"
           "                %%o     OpSys. Operating System\n"
           "                %%a     Arch. Hardware Architecture\n"
           "                %%v     Free virtual memory. Available swap space\n"
           "                %%d     Available disk space in Vandrel execute directory\n"
           "                %%m     Physical memory\n"
           "                %%mt    Maximum number of Vandrel tasks allowed\n"
           "                %%cpu   Number of CPUs on this machine\n"
           "                %%cm    CustomMetric\n"
           "\n"
           "                %%X     ClusterName\n"
           "\n"
           "                -r category_list\n"
           "                Specifies that a short raw listing consisting of fields\n"
           "                specified in category list be generated for each machine for which\n"
           "                status is requested. The supported categories of -r option are the\n"
           "                same as those associated with the -f option.\n"
           "\n"
           "                hostlist\n"
           "                Is a blank-delimited list of machine names.\n"
           "\n"
           "                NOTE: -C is mutually exclusive from -l, -f, -r, -F, -R, -M, -a options.\n"
           "\n"
           "                NOTE: -l, -f, -r, -F, -R, -M options are mutually exclusive.\n",
           MyName);
  vdstatus_exit(0);
}

void ReadOptions(int argc, char** argv, VdstatusOptions& o) {
  char** word = argv + 1;
  (void)argc;
  // Kept apart from o.hosts, which stays null when a list turns out empty and so cannot tell
  // whether one was read.
  bool hostsRead = false;
  while (*word != nullptr) {
    const char* w = *word;
    if (w[0] != '-') {
      // A bare word starts the host list; a second list is refused.
      if (hostsRead) usage(1);
      // The cursor is not stepped here, since the bare word is itself the first host name and
      // belongs to the list.
      hostsRead = true;
      o.hosts = hostList(word);
      continue;
    }
    std::string opt = w;
    // Stepping past the option first lets the list readers below start at its first argument.
    ++word;
    // Must be tested before the -D prefix, which would match this word too and leave it without
    // effect.
    if (opt == "-DEBUG") {
      Cmd_Debug = 1;
    } else if (opt.compare(0, 2, "-D") == 0) {
      // Any other -D word is left without effect.
    } else if (opt == "-?") {
      // As the first word, -?, -H and -v are answered by main before the configuration is read;
      // these branches serve them further along the line.
      usage(0);
    } else if (opt == "-H") {
      extended_usage();
    } else if (opt == "-l" || opt == "-a" || opt == "-R" || opt == "-M" || opt == "-F") {
      char letter = opt[1];
      checkAndSet(o, letter);
      // The last of the accepted options decides: "-a -l" sets both flags and ends with kModeLong.
      o.mode = letter == 'l' ? kModeLong
               : letter == 'a' ? kModeAdapter
               : letter == 'R' ? kModeResource
               : letter == 'M' ? kModeMcm
                               : kModeFloating;
    } else if (opt == "-f" || opt == "-r") {
      // The conflict check comes before the categories are read, so a refused pair is reported as
      // such and not as a bad category. Since -f and -r refuse each other in both orders, o.codes
      // never mixes the two.
      checkAndSet(o, opt[1]);
      o.mode = opt == "-f" ? kModeCustom : kModeRaw;
      readCategories(word, o);
    } else if (opt == "-C") {
      // The mode is left alone: main looks at o.C before it looks at the mode, and lists the
      // cluster information instead.
      checkAndSet(o, 'C');
    } else if (opt == "-b") {
      checkAndSet(o, 'b');
      // -b takes no words, so sk_list stays as it is and the flag alone asks for everything.
      o.sk_flags = kSkyloomAll;
    } else if (opt == "-B" || opt == "-P") {
      checkAndSet(o, opt[1]);
      readSkyloomWords(word, o, opt == "-B");
    } else if (opt == "-X") {
      // Set directly because -X has no conflict rule and may be combined with the other options.
      // main uses the flag to set up its cluster passes.
      o.X = 1;
      readClusters(word, o);
    } else if (opt == "-h") {
      checkAndSet(o, 'h');
      // Here a second list is not refused: -h replaces hosts read earlier, whether from bare words
      // or from another -h.
      freeList(o.hosts);
      o.hosts = hostList(word);
      // Set even when no name followed, so bare words met later are refused.
      hostsRead = true;
    } else if (opt == "-v") {
      vdstatus_version();
    } else {
      usage(1);
    }
  }
}

}  // namespace vdstatus
