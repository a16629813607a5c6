// vdqres: lists the reservations the central manager knows, in the
// standard table, long blocks (-l) or raw lines (-r), selected by owner,
// group, machine or id at the central manager and by a time window here.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "commands/support/command_frame.h"
#include "commands/support/reservation_options.h"
#include "commands/support/usage_fragments.h"
#include "commands/support/word_lists.h"
#include "commands/vdqres/reservation_listing.h"
#include "vdapi/base/hosts.h"
#include "vdapi/base/ids.h"
#include "vdapi/base/times.h"
#include "vdapi/client/api_process.h"
#include "vdapi/client/query_api.h"
#include "vdapi/log/dprintf.h"

namespace {

using vd::Frag;

const char kProgram[] = "vdqres";
// Bits of Options::query_mode; 0 stands for the standard table. readOptions refuses to set both.
constexpr int kLong = 2;
constexpr int kRaw = 4;
// vd_get_objs' status when nothing matched.
constexpr int kNothing = -6;

// Lets the helpers below end the run. main must set it before reading options, because usage() and
// the refusals use it without a null check.
vd::CommandFrame* frame = nullptr;

// The order of the fragments is the printed syntax. The inner brackets set -u, -g, -h, -b and -e
// on one side of a bar and -R on the other, which is the same exclusion main checks after the
// option loop.
void synopsis() {
  vd::printSynopsis(
      kProgram,
      {Frag::kUsage, Frag::kOpenBrace, Frag::kDashQuestion, Frag::kBar, Frag::kDashCapH, Frag::kBar, Frag::kDashV,
       Frag::kBar, Frag::kOpenBracket, Frag::kDashL, Frag::kBar, Frag::kDashR, Frag::kCloseBracket,
       Frag::kOpenBracket, Frag::kDashS, Frag::kCloseBracket, Frag::kOpenBracket, Frag::kOpenBracket, Frag::kDashU,
       Frag::kWordUserlist, Frag::kCloseBracket, Frag::kOpenBracket, Frag::kDashG, Frag::kWordGrouplist,
       Frag::kCloseBracket, Frag::kOpenBracket, Frag::kDashH, Frag::kWordHostlist, Frag::kCloseBracket,
       Frag::kOpenBracket, Frag::kDashB, Frag::kWordBeginTime, Frag::kCloseBracket, Frag::kOpenBracket,
       Frag::kDashE, Frag::kWordEndTime, Frag::kCloseBracket, Frag::kBar, Frag::kDashCapR,
       Frag::kWordReservationlist, Frag::kCloseBracket, Frag::kCloseBrace});
}

// Status 2 is not an exit status here: it prints the synopsis and returns, so that extendedUsage
// can go on with the help. Every other value ends the run with that status.
void usage(int status) {
  synopsis();
  if (status != 2) frame->finish(status);
}

// Each entry pairs a message set and number with its English text. Those for -l, -r and -s include
// the flag itself.
constexpr vd::CatalogEntry kHelpL = vd::catalogEntry(52, 1,
    " -l  Specifies that a long listing be generated for each\n"
    "     reservation to be queried.");
constexpr vd::CatalogEntry kHelpR = vd::catalogEntry(52, 2,
    " -r  Specifies raw mode for output. Each reservation will occupy\n"
    "     one line with the output fields separated by an exclamation point(!).");
constexpr vd::CatalogEntry kHelpS = vd::catalogEntry(52, 3,
    " -s  Specifies that short hostnames will be used in the output\n"
    "     of machine names.");
// From here on the texts start without their flag. extendedUsage prints the flag and its operand
// from shared fragments just before each of them.
constexpr vd::CatalogEntry kHelpU = vd::catalogEntry(52, 4,
    "     Specifies a blank-delimited list of users. Reservations\n"
    "     to be queried are owned by one of these users.");
constexpr vd::CatalogEntry kHelpG = vd::catalogEntry(52, 5,
    "     Specifies a blank-delimited list of Vandrel groups.\n"
    "     Reservations to be queried are owned by one of these groups.");
constexpr vd::CatalogEntry kHelpH = vd::catalogEntry(52, 6,
    "     Specifies a blank-delimited list of machines. Reservations\n"
    "     to be queried use one or more of these machines.");
constexpr vd::CatalogEntry kHelpB = vd::catalogEntry(52, 7,
    "     Reservations to be queried are active at or after the\n"
    "     specified begin time.\n"
    "     The -b flag can be used in conjunction with the -e flag to query\n"
    "     reservations expected to be active between the begin and end\n"
    "     times. The begin_time should be specified using the format\n"
    "     [mm/dd[/[cc]yy] ]HH:MM. Hours must be specified using a 24-hour\n"
    "     clock. If begin_time is not specified, reservations which begin\n"
    "     at any time are considered.");
constexpr vd::CatalogEntry kHelpE = vd::catalogEntry(52, 8,
    "     Reservations to be queried are active at or before the\n"
    "     specified end time.\n"
    "     The -e flag can be used in conjunction with the -b flag to query\n"
    "     reservations expected to be active between the begin and end\n"
    "     times. The end_time should be specified using the format\n"
    "     [mm/dd[/[cc]yy] ]HH:MM. Hours must be specified using a 24-hour\n"
    "     clock. If end_time is not specified, reservations which end\n"
    "     at any time are considered.");
// Ends in "where:", so the fragment describing the id's form has to come directly after it in
// extendedUsage.
constexpr vd::CatalogEntry kHelpCapR = vd::catalogEntry(52, 9,
    "     Specifies a blank-delimited list of reservation IDs to be\n"
    "     queried. Input for reservation IDs takes the form [host.]rid[.r]\n"
    "     where:");

[[noreturn]] void extendedUsage() {
  usage(2);
  vd::printOptionsHelp(kProgram, {{Frag::kHelpQuestion},
                                  {Frag::kHelpCapH},
                                  {Frag::kHelpVersionProduces},
                                  {kHelpL},
                                  {kHelpR},
                                  {kHelpS},
                                  {Frag::kDashU, Frag::kWordUserlist},
                                  {kHelpU},
                                  {Frag::kDashG, Frag::kWordGrouplist},
                                  {kHelpG},
                                  {Frag::kDashH, Frag::kWordHostlist},
                                  {kHelpH},
                                  {Frag::kDashB, Frag::kWordBeginTime},
                                  {kHelpB},
                                  {Frag::kDashE, Frag::kWordEndTime},
                                  {kHelpE},
                                  {Frag::kDashCapR, Frag::kWordReservationlist},
                                  {kHelpCapR},
                                  {Frag::kHelpReservationIdForm}});
  frame->finish(0);
}

// What the command line asked for. A null list means that its option was not given, and setRequest
// and main both rely on that to tell which selections are in force.
struct Options {
  int query_mode = 0;
  bool s_option = false;
  char** userlist = nullptr;
  char** grouplist = nullptr;
  char** hostlist = nullptr;
  char** reservationlist = nullptr;
  // The only list length that is kept, because setRequest rewrites the ids by index.
  int reservationlist_len = 0;
  std::string begin_time_str, end_time_str;
  vdqres::Window window;
};

// A null word or one starting with a dash does not count as a list, so "-u -l" is refused as a
// missing userlist instead of taking "-l" for a user.
bool listFollows(char** w) { return *w != nullptr && (*w)[0] != '-'; }

[[noreturn]] void badTime() {
  dprintfx(0x83, 43, 1,
           "%1$s: 3861-846 Time is not specified or the time format is not valid. The time should be specified "
           "using the format:  [mm/dd[/[cc]yy] ]HH:MM\n",
           kProgram);
  usage(1);
  // usage(1) already ends the run, but it is not declared so; this call keeps the [[noreturn]]
  // promise for the compiler.
  frame->finish(1);
}

// -b and -e: one word, or a date word and a time word.
long readTime(char**& w, std::string* text) {
  // Takes the caller's cursor by reference and leaves it after the words used. For "-b 03/05 09:00
  // -l" the text becomes "03/05 09:00" and the cursor stands on "-l"; for "-b 09:00 -l" the second
  // word starts with a dash and is left for the option loop.
  if (*w == nullptr) badTime();
  std::string t = *w++;
  if (*w != nullptr && (*w)[0] != '-') {
    t += ' ';
    t += *w++;
  }
  // Blanks at both ends are cut off, as a quoted argument may carry them. A word of blanks only
  // becomes empty text and goes to the conversion like any other.
  size_t first = t.find_first_not_of(" \t");
  size_t last = t.find_last_not_of(" \t");
  *text = first == std::string::npos ? "" : t.substr(first, last - first + 1);
  long at = cvt_dateTime_to_utc(text->c_str(), kProgram);
  // Any negative result counts as a refusal, so the window only ever holds times from the epoch
  // onwards.
  if (at < 0) badTime();
  return at;
}

// The lists' refusals: a missing list names itself (then the usage), an
// empty result says so alone.
[[noreturn]] void emptyList(int set, int number) {
  // The message number is looked at only within set 14; set 43 has a single use here, the group
  // names. The last branch serves the reservation ids.
  if (set == 14 && number == 322) {
    dprintfx(0x83, 14, 322, "%1$s: 3861-263 Encountered one or more errors while processing the list of user names.\n",
             kProgram);
  } else if (set == 43) {
    dprintfx(0x83, 43, 4, "%1$s: 3861-849 Encountered one or more errors while processing the list of group names.\n",
             kProgram);
  } else if (number == 321) {
    dprintfx(0x83, 14, 321, "%1$s: 3861-262 Encountered one or more errors while processing the list of host names.\n",
             kProgram);
  } else {
    dprintfx(0x83, 14, 626,
             "%1$s: 3861-252 Encountered one or more errors while processing the list of reservation IDs.\n", kProgram);
  }
  frame->finish(1);
}

// `now` is the option being read and `before` the one already seen, so the message names them in
// the reverse of their order on the command line.
[[noreturn]] void incompatible(const char* now, const char* before) {
  dprintfx(0x83, 1, 30, "%1$s: 3861-038 The %2$s option and the %3$s option are not compatible.\n", kProgram, now,
           before);
  usage(1);
  frame->finish(1);
}

// Only the character after the dash counts: "-long" is -l.
void readOptions(char** w, Options& o) {
  // Shared by the user, group and host lists. It is tested right after each list is read and its
  // value is not needed later.
  int n = 0;
  while (*w != nullptr) {
    const char* word = *w;
    // A word without a dash, or a dash alone, is refused. Operands never get here in a correct
    // command line, since the options that take them move the cursor past them.
    if (word[0] != '-' || word[1] == '\0') usage(1);
    // Steps past the option first, so that the cases below find its operand at *w.
    ++w;
    switch (word[1]) {
      case '?':
        usage(0);
        break;
      case 'H':
        extendedUsage();
      case 'v':
        frame->version();
      case 'l':
        // Tested in both directions, so query_mode can only be 0, kLong or kRaw, and main may
        // compare it for equality. Repeating the same option is harmless.
        if ((o.query_mode & kRaw) != 0) incompatible("-l", "-r");
        o.query_mode |= kLong;
        break;
      case 'r':
        if ((o.query_mode & kLong) != 0) incompatible("-r", "-l");
        o.query_mode |= kRaw;
        break;
      case 's':
        o.s_option = true;
        break;
      case 'u':
        if (!listFollows(w)) {
          dprintfx(0x83, 14, 317, "%1$s: 3861-251 No userlist was specified. A userlist is required with the -u option.\n",
                   kProgram);
          usage(1);
        }
        // Receives the cursor's address, so the loop continues from wherever the list reader
        // leaves it. A null list and a zero count are both treated as errors.
        o.userlist = GetStrings2(&w, &n);
        if (o.userlist == nullptr || n == 0) emptyList(14, 322);
        break;
      case 'g':
        if (!listFollows(w)) {
          dprintfx(0x83, 43, 3, "%1$s: 3861-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
                   kProgram, "grouplist", "grouplist", "-g");
          usage(1);
        }
        o.grouplist = GetStrings2(&w, &n);
        if (o.grouplist == nullptr || n == 0) emptyList(43, 4);
        break;
      case 'h':
        if (!listFollows(w)) {
          dprintfx(0x83, 14, 316, "%1$s: 3861-250 No hostlist was specified. A hostlist is required with the -h option.\n",
                   kProgram);
          usage(1);
        }
        o.hostlist = GetHosts2(&w, &n);
        if (o.hostlist == nullptr || n == 0) emptyList(14, 321);
        break;
      case 'b':
        // readTime does not return for a bad time, so begin_set is only set together with a usable
        // begin. The same holds for -e.
        o.window.begin = readTime(w, &o.begin_time_str);
        o.window.begin_set = true;
        break;
      case 'e':
        o.window.end = readTime(w, &o.end_time_str);
        o.window.end_set = true;
        break;
      case 'R':
        if (!listFollows(w)) {
          dprintfx(0x83, 43, 3, "%1$s: 3861-848 No %2$s was specified. A %3$s is required with the %4$s option.\n",
                   kProgram, "reservationlist", "reservationlist", "-R");
          usage(1);
        }
        o.reservationlist = GetStrings2(&w, &o.reservationlist_len);
        if (o.reservationlist == nullptr || o.reservationlist_len == 0) emptyList(14, 626);
        break;
      default:
        usage(1);
    }
  }
}

// The request: the ids alone, else the owners, groups and machines given,
// else every reservation. 0, or the end of the run after 3861-870.
void setRequest(void* query, Options& o) {
  if (o.reservationlist != nullptr) {
    // A missing host is this machine as the configuration names it.
    const char* self = ApiProcess::theApiProcess ? ApiProcess::theApiProcess->hostName().c_str() : "";
    // Completes each id in place before the request is made. When this machine's name is known it
    // supplies the missing host; with an empty name formFullRid has to do it. One id that fails
    // ends the run, so a partial list is never sent.
    for (int i = 0; i < o.reservationlist_len; ++i) {
      string full(o.reservationlist[i]);
      int rc = *self != '\0' ? vd::completeRid(full, self, formFullHostname) : formFullRid(full);
      if (rc < 0) {
        dprintfx(0x83, 43, 25,
                 "%1$s: 3861-870 Encountered one or more errors while processing the list of reservation IDs.\n",
                 kProgram);
        frame->finish(1);
      }
      // The old word is released only now, after `full` was built from it. The copy comes from
      // strdup, so the slot again holds a string that free() can release.
      free(o.reservationlist[i]);
      o.reservationlist[i] = strdup(full.c_str());
    }
    vd_set_request(query, 0x800, o.reservationlist, 0);
    return;
  }
  // Each list given is set with a call of its own on the same query. The time window is not part
  // of the request; main applies it to the objects that come back.
  if (o.userlist != nullptr) vd_set_request(query, 8, o.userlist, 0);
  if (o.grouplist != nullptr) vd_set_request(query, 16, o.grouplist, 0);
  if (o.hostlist != nullptr) vd_set_request(query, 64, o.hostlist, 0);
  // Asks for everything only when no list was given. With -b or -e alone this is the request made,
  // and the window then narrows the rows.
  if (o.userlist == nullptr && o.grouplist == nullptr && o.hostlist == nullptr) vd_set_request(query, 1, nullptr, 0);
}

void noReservations() {
  dprintfx(0x83, 52, 29, "%1$s: There is currently no reservation status to report.\n", kProgram);
}

}  // namespace

int main(int argc, char** argv) {
  // Static, so the pointer stored in `frame` stays valid for every later call that ends the run.
  static vd::CommandFrame theFrame(kProgram, vd::kWithQuiet);
  frame = &theFrame;
  vd::startReservationCommand(theFrame, argc, argv);
  Options o;
  readOptions(argv + 1, o);
  // Checked after the loop, so the order of the options makes no difference. -l, -r and -s are not
  // in the test because they change only the output and go with -R as well.
  if (o.reservationlist != nullptr &&
      (o.userlist != nullptr || o.grouplist != nullptr || o.hostlist != nullptr || o.window.begin_set ||
       o.window.end_set)) {
    dprintfx(0x83, 1, 31, "%1$s: 3861-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
             kProgram, "-R", "-u, -g, -h, -b, -e");
    usage(1);
  }
  void* query = vd_query(7);
  if (query == nullptr) {
    dprintfx(0x83, 7, 32, "%1$s: 3861-176 Internal errors detected. Exiting.\n", kProgram);
    frame->finish(1);
  }
  setRequest(query, o);
  int count = 0, status = 0;
  void* object = vd_get_objs(query, 2, nullptr, &count, &status);
  // -6 is an answer: nothing matched.
  if (object == nullptr && status < 0 && status != kNothing) {
    // Names the central manager last used if there is one, else the configured one. Without an API
    // process the host stays empty and the message is still printed.
    std::string host = ApiProcess::theApiProcess ? ApiProcess::theApiProcess->lastCentralManager().c_str() : "";
    if (host.empty() && ApiProcess::theApiProcess) host = ApiProcess::theApiProcess->centralManager().c_str();
    dprintfx(0x83, 15, 112, "%1$s: 3861-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             kProgram, "Vandl_negotiator", host.c_str());
    // Released before finish(), which does not return.
    vd_deallocate(query);
    frame->finish(1);
  }
  // Reached without an object when the status is -6 or not negative. An empty answer is not a
  // failure, so the run ends with status 0.
  if (object == nullptr || count < 1) {
    noReservations();
    vd_free_objs(query);
    vd_deallocate(query);
    frame->finish(0);
  }
  // Also decides how much readRecord fetches: the standard table needs only the short set of
  // fields.
  bool detailed = o.query_mode == kLong || o.query_mode == kRaw;
  // Goes out before any record is read, so it appears even when the time window leaves out every
  // row.
  if (!detailed) vdqres::printStandardHeading();
  for (; object != nullptr; object = vd_next_obj(query)) {
    vdqres::ReservationRecord r;
    // Skips an object that cannot be read without reporting it. The read comes first because the
    // window test needs the start and duration; `continue` still advances through vd_next_obj. The
    // record is new on each pass, so nothing carries over from the one before.
    if (!vdqres::readRecord(object, detailed, &r) || !o.window.shows(r)) continue;
    if (o.query_mode == kLong) {
      vdqres::printLongBlock(r, o.s_option);
    } else if (o.query_mode == kRaw) {
      vdqres::printRawLine(r, o.s_option);
    } else {
      vdqres::printStandardRow(r);
    }
  }
  // The records hold copies of their fields, and no object is used after the loop, so the objects
  // can go, followed by the query itself.
  vd_free_objs(query);
  vd_deallocate(query);
  // The word lists served as request arguments, so they are released only after the query is gone.
  // Options that were not given pass a null list here.
  for (char** list : {o.userlist, o.grouplist, o.hostlist, o.reservationlist}) vd::freeWordList(list);
  frame->finish(0);
}
