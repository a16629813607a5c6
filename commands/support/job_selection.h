// The selection words of the commands that act on job steps by job ids,
// users and hosts (vdcancel, vdhold), read into one record; and the split
// of a job list into the step and job id lists the requests take.
//
// Every reader here ends the run through the command's frame after its
// message when the words are wrong: the commands have nothing to undo.
#ifndef COMMANDS_SUPPORT_JOB_SELECTION_H
#define COMMANDS_SUPPORT_JOB_SELECTION_H

#include <string>

#include "vdapi/base/ids.h"

namespace vd {

class CommandFrame;

// What differs between the commands that read a selection.
struct SelectionRules {
  // -f <hostlist>: the host list, and the request becomes the forced
  // cancel of those machines (vdcancel).
  bool forcedOption = false;
  // -s (system hold; the plain administrator check at once, message 12, 4)
  // and -r (release); the last of them wins (vdhold).
  bool holdOptions = false;
  // A list option followed at once by another option reads an empty list.
  // false: the list counts as not given, and a line left with neither a
  // user nor a host list prints the usage (vdcancel). true: the empty list
  // is passed on (vdhold).
  bool passEmptyLists = false;
  // Without a user list (and without job ids): true, the invoking user's
  // login name becomes the list (vdcancel); false, only his password entry
  // is checked and no list is sent (vdhold). Either way message 12, 5
  // names a uid without one.
  bool defaultUserList = true;
  // The plain line (after "<program>: ") printed with the usage when -X
  // names another cluster and a user list comes without a host list.
  const char* hostlistMissing = "";
};

// The two id lists of a job list (CreateSteplistJoblist), freed with it.
struct JobIdLists {
  JobIdLists() = default;
  JobIdLists(const JobIdLists&) = delete;
  JobIdLists& operator=(const JobIdLists&) = delete;
  ~JobIdLists();

  char** steps = nullptr;  // "host.job.step", NULL-terminated; null: none
  char** jobs = nullptr;   // "host.job", NULL-terminated; null: none
};

// What a command line selected. The lists are the support readers'
// NULL-terminated malloc'ed lists, owned and freed by the record; a null
// list is not sent.
struct JobSelection {
  JobSelection() = default;
  JobSelection(const JobSelection&) = delete;
  JobSelection& operator=(const JobSelection&) = delete;
  ~JobSelection();

  char** users = nullptr;
  char** hosts = nullptr;
  JobIdLists ids;
  bool forced = false;  // -f
  int holdType = 0;     // 0 user hold, 1 system hold (-s), 2 release (-r)
  bool quiet = false;   // -q
  bool remote = false;  // -X given
  std::string cluster;  // the name after -X
};

// Reads the words of argv from argv[1] on into *out, then applies the
// defaults of a line without job ids: with none of -u, -h and -f, message
// 5, 4 and the usage; the user list as `rules` say; the host list this
// machine's official name (OfficialHostname, so takeHostName comes first).
// A word not beginning with '-' starts the job list, which runs to the end
// of the line (GetProcs); after -u, -h or -f it is message 1, 13 instead. A
// later list option replaces an earlier list. "-?", "-H" and "-v" answer as
// at the start; another option letter prints the usage. Errors end the run
// with status 1 after their messages (an allocation failure after 3861-010,
// so that no other selection than the one typed is ever sent).
void readJobSelection(CommandFrame& frame, const SelectionRules& rules, char** argv, JobSelection* out);

// Splits `ids` (GetProcs's array, null for none; the caller keeps it) into
// *out. An empty array gives two null lists; running out of memory ends the
// run with status 1 after 3861-010.
void splitJobIds(CommandFrame& frame, PROC_ID* ids, JobIdLists* out);

}  // namespace vd

#endif
