/*
 * Turns a command line into a job selection: either job ids, split into step and job lists, or
 * user and host lists with defaults filled in. readJobSelection scans the words, the list readers
 * move its position onward, and the checks after the loop depend on everything having been read.
 * Bad input ends the run through the frame, so a return means a usable selection. The host default
 * is OfficialHostname, which must be set beforehand.
 */
#include "commands/support/job_selection.h"

#include <pwd.h>
#include <unistd.h>

#include "commands/support/cluster_name.h"
#include "commands/support/command_frame.h"
#include "commands/support/word_lists.h"
#include "vdapi/config/cluster_routing.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/dprintf.h"

namespace vd {

namespace {

// A null list is not empty here: null means no list, while an empty list has only its closing
// null.
bool emptyList(char** list) { return list != nullptr && list[0] == nullptr; }

// Reads a list with `reader`; a null answer while words were left is the
// reader's allocation failure (it printed 3861-010), which ends the run.
char** readList(CommandFrame& frame, char*** word, char** (*reader)(char***)) {
  // Noted before the call because the reader moves *word; afterwards, no words and a failed
  // allocation would look alike.
  const bool atEnd = **word == nullptr;
  char** list = reader(word);
  if (list == nullptr && !atEnd) frame.finish(1);
  return list;
}

// Puts `list` in the place of *slot; an empty list counts as none unless
// `keepEmpty`.
void replaceList(char*** slot, char** list, bool keepEmpty) {
  // Repeating an option replaces its earlier list, which is freed here.
  freeWordList(*slot);
  if (emptyList(list) && !keepEmpty) {
    freeWordList(list);
    list = nullptr;
  }
  *slot = list;
}

char** defaultList(CommandFrame& frame, const char* word) {
  char** list = oneWordList(word);
  if (list == nullptr) frame.finish(1);
  return list;
}

}  // namespace

JobIdLists::~JobIdLists() {
  freeWordList(steps);
  freeWordList(jobs);
}

JobSelection::~JobSelection() {
  freeWordList(users);
  freeWordList(hosts);
}

void splitJobIds(CommandFrame& frame, PROC_ID* ids, JobIdLists* out) {
  // A result of 0 is a failure only if there was an id to split: null ids or a first cluster of 0
  // give 0 legitimately.
  if (CreateSteplistJoblist(&out->steps, &out->jobs, ids) == 0 && ids != nullptr && ids[0].cluster != 0) {
    frame.finish(1);  // out of memory: the splitter printed 3861-010
  }
}

void readJobSelection(CommandFrame& frame, const SelectionRules& rules, char** argv, JobSelection* out) {
  bool listOption = false;  // -u, -h or -f seen
  PROC_ID* ids = nullptr;
  for (char** word = argv + 1; *word != nullptr;) {
    const char* w = *word;
    if (w[0] != '-') {
      if (listOption) {
        dprintfx(0x83, 1, 13, "%1$s: 3861-019 Job ids must not be specified when host or user names are also specified.\n",
                 frame.program());
        frame.finish(1);
      }
      // Job ids end the scan; this break leaves the loop.
      if (!GetProcs(&word, &ids)) frame.finish(1);  // GetProcs said why
      break;
    }
    ++word;
    switch (w[1]) {
      case '?':
      case 'H':
      case 'v':
        frame.answerEarlyOption(w);
        break;
      case 'X':
        out->cluster = readClusterName(frame, &word);
        out->remote = true;
        break;
      case 'f':
        if (!rules.forcedOption) frame.usageExit(1);
        out->forced = true;
        replaceList(&out->hosts, readList(frame, &word, GetHosts), rules.passEmptyLists);
        listOption = true;
        break;
      case 'h':
        replaceList(&out->hosts, readList(frame, &word, GetHosts), rules.passEmptyLists);
        listOption = true;
        break;
      case 'u':
        replaceList(&out->users, readList(frame, &word, GetStrings), rules.passEmptyLists);
        listOption = true;
        break;
      case 'q':
        out->quiet = true;
        break;
      case 's':
        if (!rules.holdOptions) frame.usageExit(1);
        out->holdType = 1;
        if (!frame.isAdministrator()) {
          dprintfx(0x83, 12, 4, "%1$s: 3861-229 Only a Vandrel administrator is permitted to use the -s option of this command.\n",
                   frame.program());
          frame.finish(1);
        }
        break;
      case 'r':
        if (!rules.holdOptions) frame.usageExit(1);
        out->holdType = 2;
        break;
      default:
        frame.usageExit(1);
    }
  }

  // The local host is no default for another cluster, so users alone are not enough there.
  if (out->remote && out->users != nullptr && out->hosts == nullptr &&
      !isThisMyLocalCluster(string(out->cluster.c_str()))) {
    dprintfx(D_ALWAYS | D_NOHEADER, "%1$s: %2$s\n", frame.program(), rules.hostlistMissing);
    frame.usageExit(1);
  }

  if (ids != nullptr) {
    splitJobIds(frame, ids, &out->ids);
    freeProcIds(ids);
    return;
  }
  if (!listOption) {
    dprintfx(0x83, 5, 4, "%1$s: 3861-282 A userlist, hostlist or joblist must be specified.\n", frame.program());
    frame.usageExit(1);
  }
  // Without passEmptyLists an empty list has become null, so a lone "-u" with no names ends here.
  if (!rules.passEmptyLists && out->users == nullptr && out->hosts == nullptr) frame.usageExit(1);
  if (out->users == nullptr) {
    // The lookup runs even when no default user list is wanted, so a user without a password entry
    // is always refused here.
    const passwd* pw = getpwuid(getuid());
    if (pw == nullptr) {
      dprintfx(0x83, 12, 5, "%1$s: 3861-230 Can not find password entry for user %2$d\n", frame.program(),
               static_cast<int>(getuid()));
      frame.finish(1);
    }
    if (rules.defaultUserList) out->users = defaultList(frame, pw->pw_name);
  }
  if (out->hosts == nullptr) out->hosts = defaultList(frame, OfficialHostname.c_str());
}

}  // namespace vd
