// vdrmres: cancels reservations chosen by id (or "all"), by owning user,
// by owning group or by the machines they use, and reports what the
// library answered.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "commands/support/command_frame.h"
#include "commands/support/reservation_options.h"
#include "commands/support/usage_fragments.h"
#include "commands/support/word_lists.h"
#include "vdapi/client/request_api.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/vd_error.h"

namespace {

using vd::Frag;

const char kProgram[] = "vdrmres";
constexpr int kApi = 330;

// Set by main before any option is read. The usage functions have no frame parameter, and
// extendedUsage is handed to nextOption as a plain callback, so they reach the frame through this
// pointer.
vd::CommandFrame* frame = nullptr;

void synopsis() {
  vd::printSynopsis(
      kProgram,
      {Frag::kUsage, Frag::kOpenBrace, Frag::kDashQuestion, Frag::kBar, Frag::kDashCapH, Frag::kBar, Frag::kDashV,
       Frag::kBar, Frag::kOpenBracket, Frag::kDashQ, Frag::kCloseBracket, Frag::kOpenBrace, Frag::kOpenBracket,
       Frag::kDashU, Frag::kWordUserlist, Frag::kCloseBracket, Frag::kOpenBracket, Frag::kDashG,
       Frag::kWordGrouplist, Frag::kCloseBracket, Frag::kOpenBracket, Frag::kDashH, Frag::kWordHostlist,
       Frag::kCloseBracket, Frag::kBar, Frag::kDashCapR, Frag::kOpenBrace, Frag::kWordAll, Frag::kBar,
       Frag::kWordReservationlist, Frag::kCloseBrace, Frag::kCloseBrace, Frag::kCloseBrace});
}

// Status 2 is the one value that returns to the caller: extendedUsage uses it to print the
// synopsis and carry on with the long help. With any other status the call ends in frame->finish,
// so callers such as readOptions rely on usage(1) not coming back.
void usage(int status) {
  synopsis();
  if (status != 2) frame->finish(status);
}

constexpr vd::CatalogEntry kHelpU = vd::catalogEntry(48, 2,
    "     Specifies a blank-delimited list of users. Reservations owned by\n"
    "     each of these users are cancelled.");
constexpr vd::CatalogEntry kHelpG = vd::catalogEntry(48, 3,
    "     Specifies a blank-delimited list of Vandrel groups. Reservations\n"
    "     owned by each of these groups are cancelled.");
constexpr vd::CatalogEntry kHelpH = vd::catalogEntry(48, 4,
    "     Specifies a blank-delimited list of machines. Reservations that\n"
    "     use one or more of these machines are cancelled.");
constexpr vd::CatalogEntry kHelpCapR = vd::catalogEntry(48, 5,
    "     Specifies a blank-delimited list of reservation IDs. The listed\n"
    "     reservations are cancelled. A Vandrel administrator may give the\n"
    "     reserved word all to cancel all reservations in the system; any\n"
    "     other user may give it to cancel all reservations that user owns.\n"
    "     Input for reservation IDs takes the form [host.]rid[.r] where:");

[[noreturn]] void extendedUsage() {
  usage(2);
  vd::printOptionsHelp(kProgram, {{Frag::kHelpQuestion},
                                  {Frag::kHelpCapH},
                                  {Frag::kHelpVersionProduces},
                                  {Frag::kHelpQuiet},
                                  {Frag::kDashU, Frag::kWordUserlist},
                                  {kHelpU},
                                  {Frag::kDashG, Frag::kWordGrouplist},
                                  {kHelpG},
                                  {Frag::kDashH, Frag::kWordHostlist},
                                  {kHelpH},
                                  {Frag::kDashCapR, Frag::kOpenBrace, Frag::kWordAll, Frag::kBar,
                                   Frag::kWordReservationlist, Frag::kCloseBrace},
                                  {kHelpCapR},
                                  {Frag::kHelpReservationIdForm}});
  frame->finish(0);
}

// What the command line asked for. A null list means that the option was not given. The lists are
// owned here, released by readOptions when an option is repeated and by main after the request.
struct Request {
  bool quiet = false;
  char** ids = nullptr;
  char** users = nullptr;
  char** hosts = nullptr;
  char** groups = nullptr;
};

// Consumes the words from left to right and fills r. A repeated -u, -g or -h replaces its earlier
// list, while a second -R is a usage error.
void readOptions(vd::ReservationWords& w, Request& r) {
  while (!w.atEnd()) {
    std::string option = w.nextOption(extendedUsage);
    if (option == "-q") {
      r.quiet = true;
    } else if (option == "-u") {
      if (!w.valueHere()) w.missingList("userlist", false, "-u");
      // The last -u wins: for "-u ann -u bob" the list read for ann is released here, and r.users
      // then holds what is read for bob. Without this the first list would leak.
      vd::freeWordList(r.users);
      r.users = w.users(true);
    } else if (option == "-g") {
      if (!w.valueHere()) w.missingList("grouplist", false, "-g");
      vd::freeWordList(r.groups);
      r.groups = w.groups(true);
    } else if (option == "-h") {
      if (!w.valueHere()) w.missingHosts();
      vd::freeWordList(r.hosts);
      r.hosts = w.hosts(false, true);
    } else if (option == "-R") {
      // Tested before anything is read, so a list from an earlier -R is not overwritten.
      if (r.ids != nullptr) usage(1);
      if (!w.valueHere()) w.missingList("reservationlist", false, "-R");
      // The comparison ignores case, so "ALL" works as well. Only the first word after -R is
      // tested: in "-R 12 all" the word all goes to GetStrings2 with the rest.
      if (strcasecmp(w.word(), "all") == 0) {
        w.skip();
        r.ids = w.allList();
      } else {
        int n = 0;
        r.ids = GetStrings2(w.cursor(), &n);
        // A value was present, but no usable ID came out of it; this is reported just like an -R
        // with nothing after it.
        if (r.ids == nullptr || n == 0) w.missingList("reservationlist", false, "-R");
      }
    } else {
      usage(1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Static, so that the global pointer to it stays valid until the process ends.
  static vd::CommandFrame theFrame(kProgram, vd::kWithQuiet);
  frame = &theFrame;
  vd::startReservationCommand(theFrame, argc, argv);
  vd::ReservationWords words(theFrame, synopsis, argv + 1, false);
  Request r;
  readOptions(words, r);
  // At least one selection is required. "vdrmres -q" alone is a usage error and sends no request.
  if (r.ids == nullptr && r.users == nullptr && r.hosts == nullptr && r.groups == nullptr) usage(1);

  VdError* error = nullptr;
  int answer = vd_remove_reservation(kApi, &error, r.ids, r.users, r.hosts, r.groups);
  if (answer == 0 && !r.quiet) {
    dprintfx(0x83, 48, 1, "%1$s: The request to remove reservations has been sent to the central manager.\n",
             kProgram);
  }
  // Called on success too, because its result is the exit status. It is not given r.quiet, so -q
  // suppresses just the message above.
  int status = vd::reportRefusal(answer, error, kProgram, "vd_remove_reservation()", "vdqres", [](int code) {
    vd::printNotCompleted(45, kProgram, "vd_remove_reservation()", code);
  });
  // Deleted only now because reportRefusal is handed the error object; deleting a null pointer
  // does nothing.
  delete error;
  for (char** list : {r.ids, r.users, r.hosts, r.groups}) vd::freeWordList(list);
  frame->finish(status);
}
