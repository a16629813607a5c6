/*
 * Turns vdclass's command line into the state its passes use, and prints the two help texts. main
 * calls answerFirstWord first, so a leading request for help or the version is settled before the
 * line is read in full. ReadOptions then walks the words with one cursor, which classList and
 * GetClusters move past the words they take. Class names and flags go to the shared variables,
 * clusters to the caller's VdclassOptions.
 */
#include "commands/vdclass/vdclass_options.h"

#include <string.h>

#include "commands/support/cluster_option.h"
#include "commands/support/command_frame.h"
#include "commands/support/word_lists.h"
#include "commands/vdclass/class_state.h"
#include "vdapi/client/api_process.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/dprintf.h"

namespace vdclass {

namespace {

constexpr int kNls = 0x83;

// A class list; an empty one (an option follows at once) counts as none.
char** classList(char**& word) {
  char** list = GetStrings(&word);
  // main asks for all classes when Selected_Classes is null and for the named ones otherwise, so
  // an empty list must not reach it as a list.
  if (list != nullptr && list[0] == nullptr) {
    vd::freeWordList(list);
    return nullptr;
  }
  return list;
}

}  // namespace

void usageExit(vd::CommandFrame& frame, int status) {
  usage();
  frame.finish(status);
}

void extendedUsageExit(vd::CommandFrame& frame) {
  extended_usage();
  frame.finish(0);
}

void answerFirstWord(char** argv, vd::CommandFrame& frame) {
  if (argv[1] == nullptr || argv[1][0] != '-') return;
  // usageExit and extendedUsageExit do not return, so their cases need no break. Here -vx counts
  // as -v; as a later word ReadOptions compares it whole and refuses it with status 1.
  switch (argv[1][1]) {
    case '?':
      usageExit(frame, 0);
    case 'H':
      extendedUsageExit(frame);
    case 'v':
      frame.version();
    default:
      return;
  }
}

void usage() {
  dprintfx(kNls, 7, 1,
           "%1$s: Usage: vdclass [-?] [-H] [-v] [-l] [-X {cluster_list | all}] [-c classlist | classlist]\n", MyName);
}

void extended_usage() {
  dprintfx(kNls, 7, 2,
           "%1$s: Usage: vdclass [-?] [-H] [-v] [-l] [-X {cluster_list | all}] [-c classlist | classlist]\n"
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
           " -l  Specifies that a long listing be generated for each class for\n"
           "     which status is requested. If -l is not specified, then the standard\n"
           "     listing is generated.\n"
           "\n"
           " -X  {cluster_list | all}\n"
           "     List of clusters (or all) where vdclass is to be executed.\n"
           "\n"
           " -c  classlist | classlist\n"
           "     Is a blank-delimited list of classes for which you are requesting\n"
           "     status. If no classlist is specified, all classes are queried.\n"
           "     The -c classlist flag is used to distinguish a classlist when\n"
           "     specified in combination with the -X flag.\n"
           "\n",
           MyName);
}

void ReadOptions(char** argv, vd::CommandFrame& frame, VdclassOptions& o) {
  char** word = argv + 1;
  // A second class list is refused, and so is a word left over after -c
  // and its list, so that no word is ever read twice.
  bool listRead = false;
  while (*word != nullptr) {
    const char* w = *word;
    if (w[0] != '-') {
      if (listRead) usageExit(frame, 1);
      listRead = true;
      // The cursor still stands on the first class name, so the list includes it; GetStrings does
      // the advancing.
      Selected_Classes = classList(word);
      continue;
    }
    ++word;
    // Tested before the -D prefix, which would match this word too.
    if (strcmp(w, "-DEBUG") == 0) {
      Cmd_Debug = 1;
    } else if (strncmp(w, "-D", 2) == 0) {
      // Any other -D word is left without effect.
    } else if (strcmp(w, "-?") == 0) {
      usageExit(frame, 0);
    } else if (strcmp(w, "-H") == 0) {
      extendedUsageExit(frame);
    } else if (strcmp(w, "-v") == 0) {
      frame.version();
    } else if (strcmp(w, "-l") == 0) {
      Verbose = 1;
    } else if (strcmp(w, "-X") == 0) {
      o.X = true;
      // main tests the same pointer later, so a process object made here is not made twice.
      if (ApiProcess::theApiProcess == nullptr) frame.build(frame.printers().out(), [] { return ApiProcess::create(1); });
      frame.configurationCheck();
      // Held until GetClusters returns, because the cluster passed to it belongs to this
      // configuration.
      std::shared_ptr<vd::Configuration> config = vd::currentConfig();
      GetClusters(&word, config ? config->cluster() : nullptr, o.clusters);
    } else if (strcmp(w, "-c") == 0) {
      listRead = true;
      // A list read earlier gives way to the one after -c and is freed before its pointer is
      // overwritten.
      vd::freeWordList(Selected_Classes);
      Selected_Classes = classList(word);
    } else {
      usageExit(frame, 1);
    }
  }
}

}  // namespace vdclass
