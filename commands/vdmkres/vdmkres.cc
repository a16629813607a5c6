// vdmkres: makes an advance reservation of nodes from a start time for a
// duration, the nodes chosen by a count, a host list, an idle step's
// requirements or the first step of a job command file it submits, and
// reports what the library answered.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "commands/support/command_frame.h"
#include "commands/support/reservation_options.h"
#include "commands/support/usage_fragments.h"
#include "commands/support/word_lists.h"
#include "vdapi/base/names.h"
#include "vdapi/client/request_api.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/vd_error.h"

namespace {

using vd::Frag;

const char kProgram[] = "vdmkres";
// Passed to both vd_init_reservation_param and vd_make_reservation; one constant keeps the two
// calls in agreement.
constexpr int kApi = 330;

// Lets usage and extendedUsage end the run although they get no frame as an argument. It is null
// until main sets it, so neither may be called earlier.
vd::CommandFrame* frame = nullptr;

// Fragments are listed in the order they are to appear. The first kOpenBrace is closed by the very
// last entry, so a new option belongs before that one. ReservationWords also receives this
// function as a callback.
void synopsis() {
  vd::printSynopsis(
      kProgram,
      {Frag::kUsage, Frag::kOpenBrace, Frag::kDashQuestion, Frag::kBar, Frag::kDashCapH, Frag::kBar, Frag::kDashV,
       Frag::kBar, Frag::kOpenBracket, Frag::kDashQ, Frag::kCloseBracket, Frag::kDashT, Frag::kWordStartTime,
       Frag::kDashD, Frag::kWordDuration, Frag::kOpenBrace, Frag::kDashN, Frag::kWordNumberOfNodes, Frag::kBar,
       Frag::kDashH, Frag::kWordHostlist, Frag::kBar, Frag::kDashH, Frag::kWordAll, Frag::kBar, Frag::kDashJ,
       Frag::kWordJobstep, Frag::kBar, Frag::kDashF, Frag::kWordJobCommandFile, Frag::kCloseBrace,
       Frag::kOpenBracket, Frag::kDashCapU, Frag::kWordUserlist, Frag::kCloseBracket, Frag::kOpenBracket,
       Frag::kDashCapG, Frag::kWordGrouplist, Frag::kCloseBracket, Frag::kOpenBracket, Frag::kDashS,
       Frag::kOpenBrace, Frag::kWordYes, Frag::kBar, Frag::kWordNo, Frag::kCloseBrace, Frag::kCloseBracket,
       Frag::kOpenBracket, Frag::kDashI, Frag::kOpenBrace, Frag::kWordYes, Frag::kBar, Frag::kWordNo,
       Frag::kCloseBrace, Frag::kCloseBracket, Frag::kOpenBracket, Frag::kDashG, Frag::kWordGroup,
       Frag::kCloseBracket, Frag::kCloseBrace});
}

// The synopsis, then the end of the run with `status`; 2 returns.
void usage(int status) {
  synopsis();
  // Callers that pass 1 count on not coming back: without the exit, readOptions would go on with
  // the next word and checkRequest with its next check. Only extendedUsage passes 2.
  if (status != 2) frame->finish(status);
}

// The same time format is spelled out in the 3861-846 message of checkRequest, so a change to one
// needs a change to the other.
constexpr vd::CatalogEntry kHelpT = vd::catalogEntry(44, 2,
    "     Specifies the start time of the reservation. The start_time should\n"
    "     be specified using the format [mm/dd[/[cc]yy] ]HH:MM. Hours must be\n"
    "     specified using a 24-hour clock.");
constexpr vd::CatalogEntry kHelpD =
    vd::catalogEntry(44, 3, "     Specifies the duration of the reservation in minutes.");
constexpr vd::CatalogEntry kHelpN = vd::catalogEntry(44, 4, "     Specifies the number of nodes to reserve.");
constexpr vd::CatalogEntry kHelpH = vd::catalogEntry(44, 5,
    "     Specifies a blank-delimited list of machines to reserve. The\n"
    "     reserved word all reserves all machines in the Vandrel cluster\n"
    "     that can be used for a reservation.");
// Ends in "where:" and is completed by kHelpJobStepForm and kHelpStepIdRequired, which must follow
// it directly in extendedUsage.
constexpr vd::CatalogEntry kHelpJ = vd::catalogEntry(44, 6,
    "     Specifies the job step whose requirements are used to choose the\n"
    "     nodes to reserve. The job step must be in an idle-like state.\n"
    "     Input for the job step takes the form [host.]jobid.stepid where:");
constexpr vd::CatalogEntry kHelpF = vd::catalogEntry(44, 7,
    "     Specifies the full path name of a job command file to submit. The\n"
    "     first job step of the job is used to choose the nodes to reserve.\n"
    "     All job steps of the job are bound to the reservation, or placed\n"
    "     in the NotQueued state if the reservation cannot be made. The ID\n"
    "     of the new job is displayed.");
constexpr vd::CatalogEntry kHelpCapU = vd::catalogEntry(44, 8,
    "     Specifies a blank-delimited list of users who may use the\n"
    "     reservation.");
constexpr vd::CatalogEntry kHelpCapG = vd::catalogEntry(44, 9,
    "     Specifies a blank-delimited list of Vandrel groups whose users may\n"
    "     use the reservation.");
// The default stated here, like the one in kHelpI, matches the false starting values of shared and
// removeOnIdle in readOptions.
constexpr vd::CatalogEntry kHelpS = vd::catalogEntry(44, 10,
    "     Specifies SHARED mode if yes.\n"
    "     The default is not to share the reservation.");
constexpr vd::CatalogEntry kHelpI = vd::catalogEntry(44, 11,
    "     Specifies REMOVE_ON_IDLE mode if yes.\n"
    "     The default is not to remove the reservation automatically.");
constexpr vd::CatalogEntry kHelpG =
    vd::catalogEntry(44, 12, "     Specifies the Vandrel group that will own the reservation.");

// Given to nextOption as the callback for help. The noreturn promise holds only as long as finish
// never returns.
[[noreturn]] void extendedUsage() {
  usage(2);
  // Each inner list is one block of the help: an option heading made of fragments, followed by a
  // block with its explanation.
  vd::printOptionsHelp(
      kProgram,
      {{Frag::kHelpQuestion},
       {Frag::kHelpCapH},
       {Frag::kHelpVersionProduces},
       {Frag::kHelpQuiet},
       {Frag::kDashT, Frag::kWordStartTime},
       {kHelpT},
       {Frag::kDashD, Frag::kWordDuration},
       {kHelpD},
       {Frag::kDashN, Frag::kWordNumberOfNodes},
       {kHelpN},
       {Frag::kDashH, Frag::kOpenBrace, Frag::kWordHostlist, Frag::kBar, Frag::kWordAll, Frag::kCloseBrace},
       {kHelpH},
       {Frag::kDashJ, Frag::kWordJobstep},
       {kHelpJ},
       {Frag::kHelpJobStepForm},
       {Frag::kHelpStepIdRequired},
       {Frag::kDashF, Frag::kWordJobCommandFile},
       {kHelpF},
       {Frag::kDashCapU, Frag::kWordUserlist},
       {kHelpCapU},
       {Frag::kDashCapG, Frag::kWordGrouplist},
       {kHelpCapG},
       {Frag::kDashS, Frag::kOpenBrace, Frag::kWordYes, Frag::kBar, Frag::kWordNo, Frag::kCloseBrace},
       {kHelpS},
       {Frag::kDashI, Frag::kOpenBrace, Frag::kWordYes, Frag::kBar, Frag::kWordNo, Frag::kCloseBrace},
       {kHelpI},
       {Frag::kDashG, Frag::kWordGroup},
       {kHelpG},
       {Frag::kHelpTimeoutNote}});
  frame->finish(0);
}

// Filled by readOptions, only read by checkRequest, then lent to the library by main. The
// parameter block points into these members, so the object must outlive vd_make_reservation.
struct Request {
  bool quiet = false;
  bool haveStart = false;
  std::string start;
  // Separates a missing -d from "-d 0", which both leave duration at 0; checkRequest ends the two
  // cases differently.
  bool haveDuration = false;
  int duration = 0;
  int nodes = 0;
  char** hosts = nullptr;
  std::string step;
  std::string file;
  // Bit 1 stands for shared and bit 2 for remove on idle, so both together give 3.
  int mode = 0;
  char** users = nullptr;
  char** groups = nullptr;
  bool haveGroup = false;
  std::string group;
};

// A later -t, -d, -s, -i, -U, -G or -g replaces an earlier one.
void readOptions(vd::ReservationWords& w, Request& r) {
  // Kept apart from r.mode until the loop is over, so a later value can undo an earlier one: "-s
  // yes -s no" ends with shared false and its bit clear.
  bool shared = false, removeOnIdle = false;
  while (!w.atEnd()) {
    std::string option = w.nextOption(extendedUsage);
    if (option == "-q") {
      r.quiet = true;
    } else if (option == "-t") {
      // The same pattern guards each option with a value: the reading call below assumes that a
      // value is there, so the missing... call must not return.
      if (!w.valueHere()) w.missingTime();
      r.start = w.startTime();
      r.haveStart = true;
    } else if (option == "-d") {
      if (!w.valueHere()) w.missingBlank("-d");
      r.duration = w.wholeNumber();
      r.haveDuration = true;
    } else if (option == "-n") {
      // Records which option chooses the nodes. checkRequest and main read it back through
      // nodeSelection() to learn which member of Request counts.
      w.selectNodesBy("-n");
      if (!w.valueHere()) w.missingBlank("-n");
      r.nodes = w.wholeNumber();
    } else if (option == "-h") {
      w.selectNodesBy("-h");
      if (!w.valueHere()) w.missingHosts();
      r.hosts = w.hosts(true, false);
    } else if (option == "-j") {
      w.selectNodesBy("-j");
      if (!w.valueHere()) w.missingList("jobstep", true, "-j");
      r.step = w.word();
      // word() is followed by skip() to step past the value; otherwise the next round would take
      // the job step for an option. The same holds for -f and -g.
      w.skip();
    } else if (option == "-f") {
      w.selectNodesBy("-f");
      if (!w.valueHere()) w.missingList("job_command_file", true, "-f");
      r.file = w.word();
      w.skip();
    } else if (option == "-U") {
      if (!w.valueHere()) w.missingList("userlist", true, "-U");
      r.users = w.users(false);
    } else if (option == "-G") {
      if (!w.valueHere()) w.missingList("grouplist", false, "-G");
      r.groups = w.groups(false);
    } else if (option == "-s" || option == "-i") {
      // Both options share this branch. The conditional expression below yields the variable
      // itself, so "-i yes" sets removeOnIdle and leaves shared alone.
      if (!w.valueHere()) w.missingBlank(option.c_str());
      (option == "-s" ? shared : removeOnIdle) = w.mode() == 1;
    } else if (option == "-g") {
      if (!w.valueHere()) w.missingList("group", false, "-g");
      r.group = w.word();
      r.haveGroup = true;
      w.skip();
    } else {
      usage(1);
    }
  }
  r.mode = (shared ? 1 : 0) | (removeOnIdle ? 2 : 0);
}

// The checks after the options, in their order.
void checkRequest(const vd::ReservationWords& w, const Request& r) {
  if (!r.haveStart) {
    dprintfx(0x83, 43, 1,
             "%1$s: 3861-846 Time is not specified or the time format is not valid. The time should be specified "
             "using the format:  [mm/dd[/[cc]yy] ]HH:MM\n.",
             kProgram);
    usage(1);
  }
  // Without -d the message is followed by the synopsis; with "-d 0" the message stands alone. Both
  // end with status 1.
  if (!r.haveDuration || r.duration < 1) {
    dprintfx(0x83, 43, 2, "%1$s: 3861-847 Duration of at least %2$ld minute(s) must be specified.\n", kProgram, 1L);
    // A duration given but too short is no syntax error.
    if (r.haveDuration) frame->finish(1);
    usage(1);
  }
  // Empty means that none of -n, -h, -j and -f was given. Passing this check is what lets main
  // treat its last branch as -f.
  if (w.nodeSelection().empty()) {
    dprintfx(0x83, 45, 1,
             "%1$s: 3861-875 The method for reserving nodes and the associated data must be specified using one of "
             "the following options: %2$s.\n",
             kProgram, "-j, -n, -h, -f");
    usage(1);
  }
  // The selection has to be tested first, because nodes stays 0 for -h, -j and -f as well. The
  // limit is written 1L because the %2$ld format expects a long.
  if (w.nodeSelection() == "-n" && r.nodes < 1) {
    dprintfx(0x83, 43, 7, "%1$s: 3861-852 The minimum number of nodes that may be reserved is %2$ld.\n", kProgram,
             1L);
    frame->finish(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Static, so the object behind the file-level pointer is not tied to main's stack and stays
  // valid while the process exits.
  static vd::CommandFrame theFrame(kProgram, vd::kWithQuiet);
  frame = &theFrame;
  vd::startReservationCommand(theFrame, argc, argv);
  vd::ReservationWords words(theFrame, synopsis, argv + 1, false);
  // With no argument the missing -t is the first thing said.
  Request r;
  // Needs frame to be set already, since an unknown option goes through usage, which dereferences
  // it.
  readOptions(words, r);
  checkRequest(words, r);

  VdError* error = nullptr;
  VdReservationParam param;
  // Has to come before the assignments below: mode is extended with |=, and users, groups and
  // group keep their initial values when the option was not given.
  vd_init_reservation_param(kApi, &error, &param);
  delete error;
  // Clears the deleted pointer, so that the reservation call starts with no error and the delete
  // near the end cannot free the same object twice.
  error = nullptr;
  // start_time gets a writable copy, which is freed after the call. The step, file and group
  // strings are lent directly from r instead.
  char* start = strdup(r.start.c_str());
  param.start_time = start;
  param.duration = r.duration;
  const std::string& by = words.nodeSelection();
  // data carries no type of its own, so data_type must match what it points to: an int for 4, a
  // word list for 6, and a single string for 9 and 10.
  if (by == "-n") {
    param.data_type = 4;
    param.data = &r.nodes;
  } else if (by == "-h") {
    param.data_type = 6;
    param.data = r.hosts;
  } else if (by == "-j") {
    param.data_type = 9;
    param.data = const_cast<char*>(r.step.c_str());
  } else {
    param.data_type = 10;
    param.data = const_cast<char*>(r.file.c_str());
  }
  // Adds the chosen bits to whatever the initialisation put there; a plain assignment would lose
  // those.
  param.mode |= r.mode;
  if (r.users != nullptr) param.users = r.users;
  if (r.groups != nullptr) param.groups = r.groups;
  if (r.haveGroup) param.group = const_cast<char*>(r.group.c_str());

  int answer = vd_make_reservation(kApi, &error, &param);
  // An answer of 0 means success. With -q neither the reservation id nor an error object that came
  // back with the success is shown.
  if (answer == 0 && !r.quiet) {
    // The id is read from param.ids after the call. A null list or null first entry prints as an
    // empty string, because passing null to %s is not allowed.
    dprintfx(0x83, 44, 1, "%1$s: The reservation %2$s has been successfully made.\n", kProgram,
             param.ids != nullptr && param.ids[0] != nullptr ? param.ids[0] : "");
    if (error != nullptr) vd_error(&error, 1);
  }
  // Called on success too, as it supplies the exit status. The lambda prints the refusal text,
  // with the code turned into words by reservation_rc.
  int status = vd::reportRefusal(answer, error, kProgram, "vd_make_reservation()", "vdqres", [](int code) {
    dprintfx(0x83, 45, 2, "%1$s: 3861-876 The reservation has not been created. vd_make_reservation() returns %2$s.\n",
             kProgram, reservation_rc(code));
  });
  delete error;
  free(start);
  // Runs after the report, since param still points at these lists until then. Lists whose option
  // was not given are passed as null. All of it must precede finish, which ends the run.
  for (char** list : {param.ids, r.hosts, r.users, r.groups}) vd::freeWordList(list);
  frame->finish(status);
}
