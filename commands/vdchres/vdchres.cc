// vdchres: changes an advance reservation (its start, duration, nodes,
// users, groups, modes and owners), one change record per option in
// command-line order, and reports what the library answered.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <deque>
#include <string>
#include <vector>

#include "commands/support/command_frame.h"
#include "commands/support/reservation_options.h"
#include "commands/support/usage_fragments.h"
#include "commands/support/word_lists.h"
#include "vdapi/client/request_api.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/vd_error.h"

namespace {

using vd::Frag;

const char kProgram[] = "vdchres";
constexpr int kApi = 330;

// Null until main sets it. usage and extendedUsage both go through it, so it has to be set before
// any option is read.
vd::CommandFrame* frame = nullptr;

// Prints and returns, whatever the outcome of the command. main hands it to the word reader as
// well, so its signature has to suit that use too.
void synopsis() {
  vd::printSynopsis(
      kProgram,
      {Frag::kUsage, Frag::kOpenBrace, Frag::kDashQuestion, Frag::kBar, Frag::kDashCapH, Frag::kBar, Frag::kDashV,
       Frag::kBar, Frag::kOpenBracket, Frag::kDashQ, Frag::kCloseBracket,
       // [ -t [ + | - ] start_time ] [ -d [ + | - ] duration ]
       Frag::kOpenBracket, Frag::kDashT, Frag::kOpenBracket, Frag::kPlus, Frag::kBar, Frag::kMinus,
       Frag::kCloseBracket, Frag::kWordStartTime, Frag::kCloseBracket, Frag::kOpenBracket, Frag::kDashD,
       Frag::kOpenBracket, Frag::kPlus, Frag::kBar, Frag::kMinus, Frag::kCloseBracket, Frag::kWordDuration,
       Frag::kCloseBracket,
       // [ -n [ + | - ] number_of_nodes | -h all | -h [ + | - ] hostlist | -j jobstep | -f job_command_file ]
       Frag::kOpenBracket, Frag::kDashN, Frag::kOpenBracket, Frag::kPlus, Frag::kBar, Frag::kMinus,
       Frag::kCloseBracket, Frag::kWordNumberOfNodes, Frag::kBar, Frag::kDashH, Frag::kWordAll, Frag::kBar,
       Frag::kDashH, Frag::kOpenBracket, Frag::kPlus, Frag::kBar, Frag::kMinus, Frag::kCloseBracket,
       Frag::kWordHostlist, Frag::kBar, Frag::kDashJ, Frag::kWordJobstep, Frag::kBar, Frag::kDashF,
       Frag::kWordJobCommandFile, Frag::kCloseBracket,
       // [ -U [ + | - ] userlist ] [ -G [ + | - ] grouplist ]
       Frag::kOpenBracket, Frag::kDashCapU, Frag::kOpenBracket, Frag::kPlus, Frag::kBar, Frag::kMinus,
       Frag::kCloseBracket, Frag::kWordUserlist, Frag::kCloseBracket, Frag::kOpenBracket, Frag::kDashCapG,
       Frag::kOpenBracket, Frag::kPlus, Frag::kBar, Frag::kMinus, Frag::kCloseBracket, Frag::kWordGrouplist,
       Frag::kCloseBracket,
       // [ -s { yes | no } ] [ -i { yes | no } ] [ -u user ] [ -g group ] -R reservation }
       Frag::kOpenBracket, Frag::kDashS, Frag::kOpenBrace, Frag::kWordYes, Frag::kBar, Frag::kWordNo,
       Frag::kCloseBrace, Frag::kCloseBracket, Frag::kOpenBracket, Frag::kDashI, Frag::kOpenBrace, Frag::kWordYes,
       Frag::kBar, Frag::kWordNo, Frag::kCloseBrace, Frag::kCloseBracket, Frag::kOpenBracket, Frag::kDashU,
       Frag::kWordUser, Frag::kCloseBracket, Frag::kOpenBracket, Frag::kDashG, Frag::kWordGroup,
       Frag::kCloseBracket, Frag::kDashCapR, Frag::kWordReservation, Frag::kCloseBrace});
}

// Status 2 means print only: the synopsis appears and control returns to the caller, which has
// more to print. With any other status the command ends here, and callers such as the -t branch
// count on that, because their next lines read a word that is not there.
void usage(int status) {
  synopsis();
  if (status != 2) frame->finish(status);
}

// Messages 1 to 13 of set 50 are these help texts and main prints message 14 of the same set, so a
// new text must take none of those numbers.
constexpr vd::CatalogEntry kHelpT = vd::catalogEntry(50, 1,
    "     Specifies a new start time for the reservation. If + or - is given,\n"
    "     the current start time is postponed or moved closer by the number\n"
    "     of minutes given. Otherwise the start_time should be specified\n"
    "     using the format [mm/dd[/[cc]yy] ]HH:MM. Hours must be specified\n"
    "     using a 24-hour clock.");
constexpr vd::CatalogEntry kHelpD = vd::catalogEntry(50, 2,
    "     Specifies a new duration for the reservation in minutes. If + or -\n"
    "     is given, the duration is increased or decreased by the number of\n"
    "     minutes given.");
constexpr vd::CatalogEntry kHelpN = vd::catalogEntry(50, 3,
    "     Specifies a new number of nodes for the reservation. If + or - is\n"
    "     given, the number of nodes is increased or decreased by the number\n"
    "     given.");
constexpr vd::CatalogEntry kHelpH = vd::catalogEntry(50, 4,
    "     Changes the machines of the reservation. The reserved word all\n"
    "     reserves all machines in the Vandrel cluster that can be used for\n"
    "     a reservation. A blank-delimited list of machines without + or -\n"
    "     becomes the new list of machines; with + or - the listed machines\n"
    "     are added to or removed from the reservation.");
constexpr vd::CatalogEntry kHelpJ = vd::catalogEntry(50, 5,
    "     Specifies a job step whose requirements are used to choose the\n"
    "     nodes of the reservation. Input for the job step takes the form\n"
    "     [host.]jobid.stepid where:");
constexpr vd::CatalogEntry kHelpF = vd::catalogEntry(50, 6,
    "     Specifies the full path name of a new job command file to submit.\n"
    "     The first job step of the job is used to choose the nodes of the\n"
    "     reservation. The ID of the new job is displayed. All job steps of\n"
    "     the job are bound to the reservation, or placed in the NotQueued\n"
    "     state if the change fails.");
constexpr vd::CatalogEntry kHelpCapU = vd::catalogEntry(50, 7,
    "     Specifies a new blank-delimited list of users who may use the\n"
    "     reservation. If + or - is given, the listed users are added to or\n"
    "     removed from the users of the reservation.");
constexpr vd::CatalogEntry kHelpCapG = vd::catalogEntry(50, 8,
    "     Specifies a new blank-delimited list of Vandrel groups whose users\n"
    "     may use the reservation. If + or - is given, the listed groups are\n"
    "     added to or removed from the groups of the reservation.");
constexpr vd::CatalogEntry kHelpU = vd::catalogEntry(50, 9, "     Specifies a new user who will own the reservation.");
constexpr vd::CatalogEntry kHelpG =
    vd::catalogEntry(50, 10, "     Specifies a new Vandrel group that will own the reservation.");
constexpr vd::CatalogEntry kHelpCapR = vd::catalogEntry(50, 11,
    "     Specifies the reservation to change. Input for the reservation ID\n"
    "     takes the form [host.]rid[.r] where:");
constexpr vd::CatalogEntry kHelpS =
    vd::catalogEntry(50, 12, "     Enables SHARED mode if yes, and disables it if no.");
constexpr vd::CatalogEntry kHelpI =
    vd::catalogEntry(50, 13, "     Enables REMOVE_ON_IDLE mode if yes, and disables it if no.");

// Handed to nextOption as the action for a help request. The attribute holds only as long as
// finish does not return.
[[noreturn]] void extendedUsage() {
  usage(2);
  const vd::HelpUnit sign = {Frag::kOpenBracket, Frag::kPlus, Frag::kBar, Frag::kMinus, Frag::kCloseBracket};
  // Builds the heading of an option that takes a sign: for -t it gives -t [ + | - ] start_time, in
  // the same order as the synopsis.
  auto signed_ = [&](Frag option, Frag word) {
    vd::HelpUnit u = {option};
    u.insert(u.end(), sign.begin(), sign.end());
    u.push_back(word);
    return u;
  };
  // Built by hand because "all |" stands between the option and the sign, where signed_ has no
  // place for it.
  vd::HelpUnit hosts = {Frag::kDashH, Frag::kWordAll, Frag::kBar};
  hosts.insert(hosts.end(), sign.begin(), sign.end());
  hosts.push_back(Frag::kWordHostlist);
  vd::printOptionsHelp(
      kProgram,
      {{Frag::kHelpQuestion},
       {Frag::kHelpCapH},
       {Frag::kHelpVersionProduces},
       {Frag::kHelpQuiet},
       signed_(Frag::kDashT, Frag::kWordStartTime),
       {kHelpT},
       signed_(Frag::kDashD, Frag::kWordDuration),
       {kHelpD},
       signed_(Frag::kDashN, Frag::kWordNumberOfNodes),
       {kHelpN},
       hosts,
       {kHelpH},
       {Frag::kDashJ, Frag::kWordJobstep},
       {kHelpJ},
       {Frag::kHelpJobStepForm},
       {Frag::kHelpStepIdRequired},
       {Frag::kDashF, Frag::kWordJobCommandFile},
       {kHelpF},
       signed_(Frag::kDashCapU, Frag::kWordUserlist),
       {kHelpCapU},
       signed_(Frag::kDashCapG, Frag::kWordGrouplist),
       {kHelpCapG},
       {Frag::kDashS, Frag::kOpenBrace, Frag::kWordYes, Frag::kBar, Frag::kWordNo, Frag::kCloseBrace},
       {kHelpS},
       {Frag::kDashI, Frag::kOpenBrace, Frag::kWordYes, Frag::kBar, Frag::kWordNo, Frag::kCloseBrace},
       {kHelpI},
       {Frag::kDashU, Frag::kWordUser},
       {kHelpU},
       {Frag::kDashG, Frag::kWordGroup},
       {kHelpG},
       {Frag::kDashCapR, Frag::kWordReservation},
       {kHelpCapR},
       {Frag::kHelpReservationIdForm},
       {Frag::kHelpTimeoutNote}});
  frame->finish(0);
}

// The change records in command-line order, with the values they point
// at. The list grows as options come: the library's limit decides how
// many one request may carry.
class Changes {
 public:
  // Stores the pointer as it is, so `data` must live as long as the request. The three helpers
  // below see to that by keeping the value in this object first.
  void add(int code, void* data) { records_.push_back({code, data}); }
  void addInt(int code, int value) {
    // The record points at the stored number itself. A deque leaves its elements in place when it
    // grows at the end, so earlier records stay valid; a vector could move them.
    ints_.push_back(value);
    add(code, &ints_.back());
  }
  void addText(int code, const char* text) {
    // The text is copied, so the caller's may be a temporary. The deque matters here too: a short
    // string can hold its characters inside the string object, and moving that object would leave
    // the record pointing at the old place.
    texts_.emplace_back(text);
    add(code, const_cast<char*>(texts_.back().c_str()));
  }
  void addList(int code, char** list) {
    // Takes ownership: the destructor frees the list, so the caller must not, and the same list
    // must not be added twice.
    lists_.push_back(list);
    add(code, list);
  }
  bool empty() const { return records_.empty(); }
  // The null-terminated list of pointers the library takes; valid while
  // nothing is added.
  VdReservationChange** list() {
    // Rebuilt from the records at each call, so calling it again gives a complete list and not a
    // doubled one. With two records it holds two pointers and the closing null.
    pointers_.clear();
    for (VdReservationChange& r : records_) pointers_.push_back(&r);
    pointers_.push_back(nullptr);
    return pointers_.data();
  }
  // Frees only the word lists; the numbers and texts go with their deques. Pass the object by
  // reference, since a copy would free the same lists again and its records would still point into
  // the first object.
  ~Changes() {
    for (char** l : lists_) vd::freeWordList(l);
  }

 private:
  std::deque<VdReservationChange> records_;
  std::deque<int> ints_;
  std::deque<std::string> texts_;
  std::vector<char**> lists_;
  std::vector<VdReservationChange*> pointers_;
};

// A list option's code by the sign of its first word (`plain`, `plain` +
// 1 for "+", `plain` + 2 for "-"): a sign alone is skipped, one attached
// to the first name is taken off it.
int listCode(vd::ReservationWords& w, int plain) {
  // There must be a word here, so callers test atEnd first. An empty word has no sign and gives
  // `plain`.
  const char* first = w.word();
  if (first[0] != '+' && first[0] != '-') return plain;
  int code = plain + (first[0] == '+' ? 1 : 2);
  // For -U, where `plain` is 11, the words "+ ann bob" give 12, and skipping the sign leaves the
  // reader at "ann".
  if (first[1] == '\0') {
    w.skip();
  } else {
    // Moves the word's own pointer on by one character: "-ann" gives 13 and reads as "ann" when
    // the list is collected. This must happen before w.users, w.groups or w.hosts is called.
    ++**w.cursor();
  }
  return code;
}

// What the options say apart from the change records. `id` is a malloc'd copy that main frees, and
// it stays null until -R is read.
struct Request {
  bool quiet = false;
  bool jobFile = false;
  char* id = nullptr;
};

// Each turn takes one option and then its value, and every branch must use up its value or the
// next turn would take that for an option. An option given twice adds two records, except that -q,
// -R and the job file mark only set a field of the request.
void readOptions(vd::ReservationWords& w, Request& r, Changes& changes) {
  while (!w.atEnd()) {
    std::string option = w.nextOption(extendedUsage);
    bool relative = false;
    if (option == "-q") {
      r.quiet = true;
    } else if (option == "-R") {
      if (w.atEnd() || w.word()[0] == '-') w.missingList("reservation", false, "-R");
      // A second -R replaces the first. On the first one `id` is null, which free accepts.
      free(r.id);
      r.id = strdup(w.word());
      w.skip();
    } else if (option == "-t") {
      if (w.atEnd()) {
        dprintfx(0x83, 43, 1,
                 "%1$s: 3861-846 Time is not specified or the time format is not valid. The time should be "
                 "specified using the format:  [mm/dd[/[cc]yy] ]HH:MM\n",
                 kProgram);
        usage(1);
      }
      // A sign selects code 1 with a number of minutes; anything else is an absolute time, sent as
      // text under code 0. "+15" therefore becomes code 1 with an int. The sign is already known
      // here, so `relative` is not looked at afterwards.
      if (w.word()[0] == '+' || w.word()[0] == '-') {
        changes.addInt(1, w.signedNumber(&relative));
      } else {
        changes.addText(0, w.startTime().c_str());
      }
    } else if (option == "-d" || option == "-n") {
      // -n, -h, -j and -f are alternatives in the synopsis, and each announces itself here before
      // its value is read. -d shares this branch but chooses no nodes.
      if (option == "-n") w.selectNodesBy("-n");
      if (w.atEnd()) w.missingBlank(option.c_str());
      int value = w.signedNumber(&relative);
      int code = option == "-d" ? 2 : 4;
      // An absolute value takes the base code and a signed one the next: -d gives 2 or 3, -n gives
      // 4 or 5. Plus and minus share a code, so the direction has to be in the value itself.
      changes.addInt(relative ? code + 1 : code, value);
    } else if (option == "-h") {
      w.selectNodesBy("-h");
      if (w.atEnd()) w.missingHosts();
      // Tested before the sign is looked at, and in any case of letters. "+all" does not match and
      // goes on as a signed list under code 7.
      if (strcasecmp(w.word(), "all") == 0) {
        changes.addList(6, w.hosts(true, false));
      } else {
        int code = listCode(w, 6);
        changes.addList(code, w.hosts(false, false));
      }
    } else if (option == "-U" || option == "-G") {
      bool users = option == "-U";
      if (w.atEnd()) w.missingList(users ? "userlist" : "grouplist", false, option.c_str());
      // listCode comes first because it removes the sign the list reader should not see. Users
      // take codes 11 to 13 and groups 14 to 16, in the order plain, plus, minus.
      int code = listCode(w, users ? 11 : 14);
      changes.addList(code, users ? w.users(false) : w.groups(false));
    } else if (option == "-j" || option == "-f") {
      w.selectNodesBy(option.c_str());
      bool file = option == "-f";
      if (!w.valueHere() || w.word()[0] == '-') {
        w.missingList(file ? "job_command_file" : "jobstep", false, option.c_str());
      }
      changes.addText(file ? 10 : 9, w.word());
      w.skip();
      // Once set it stays set, whatever options follow.
      r.jobFile = r.jobFile || file;
    } else if (option == "-s" || option == "-i") {
      if (w.atEnd()) w.missingBlank(option.c_str());
      changes.addInt(option == "-s" ? 17 : 18, w.mode());
    } else if (option == "-u" || option == "-g") {
      bool user = option == "-u";
      if (w.atEnd() || w.word()[0] == '-') w.missingList(user ? "user" : "group", false, option.c_str());
      changes.addText(user ? 19 : 20, w.word());
      w.skip();
    } else {
      usage(1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Static, so that the pointer in `frame` stays good until the process ends.
  static vd::CommandFrame theFrame(kProgram, vd::kWithQuiet);
  frame = &theFrame;
  vd::startReservationCommand(theFrame, argc, argv);
  vd::ReservationWords words(theFrame, synopsis, argv + 1, true);
  Request r;
  Changes changes;
  readOptions(words, r, changes);
  // Tested before the empty request: without -R the command ends with status 1 even if no change
  // was asked for, while -R alone prints the synopsis and ends with status 0.
  if (r.id == nullptr) {
    dprintfx(0x83, 43, 24, "%1$s: 3861-869 Reservation ID is required.\n", kProgram);
    usage(1);
  }
  if (changes.empty()) usage(0);

  VdError* error = nullptr;
  // The ID goes by address, so the call may replace it; the message and the free below use
  // whatever pointer it leaves. The list is made here, after the last record was added, because
  // adding would invalidate it.
  int answer = vd_change_reservation(kApi, &error, &r.id, changes.list());
  if (answer == 0 && !r.quiet) {
    // An answer of 0 can still come with an error object. After -f it is printed ahead of the
    // message that the request was sent, and -q holds back both.
    if (r.jobFile && error != nullptr) vd_error(&error, 1);
    dprintfx(0x83, 50, 14, "%1$s: The request to change reservation %2$s has been sent to Vandrel.\n", kProgram,
             r.id);
  }
  int status = vd::reportRefusal(answer, error, kProgram, "vd_change_reservation()", "vdqres", [](int code) {
    // Status 2 keeps the command running, so the synopsis for -18 is followed by the line saying
    // the call did not complete, and the exit status still comes from reportRefusal.
    if (code == -18) usage(2);
    vd::printNotCompleted(43, kProgram, "vd_change_reservation()", code);
  });
  delete error;
  free(r.id);
  frame->finish(status);
}
