// vdbind: binds a list of job steps to a reservation (-R), or unbinds them
// from the reservations they are bound to or ask for (-r), and reports
// what the library answered.
#include <stdlib.h>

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

const char kProgram[] = "vdbind";
constexpr int kApi = 330;

// Set at the start of main, before anything can call usage() or extendedUsage(). Those are plain
// functions without a frame parameter, so they reach it through this pointer.
vd::CommandFrame* frame = nullptr;

// Prints and returns. It is kept apart from usage() so that main can also hand it to
// ReservationWords as a callback.
void synopsis() {
  vd::printSynopsis(kProgram, {Frag::kUsage, Frag::kOpenBrace, Frag::kDashQuestion, Frag::kBar, Frag::kDashCapH,
                               Frag::kBar, Frag::kDashV, Frag::kBar, Frag::kOpenBracket, Frag::kDashQ,
                               Frag::kCloseBracket, Frag::kOpenBrace, Frag::kDashR, Frag::kBar, Frag::kDashCapR,
                               Frag::kWordReservationId, Frag::kCloseBrace, Frag::kWordJobsteplist,
                               Frag::kCloseBrace});
}

// Status 2 prints the synopsis and returns, which extendedUsage() needs to go on with the option
// help. Any other status ends the program, and callers count on that: main reads on after usage(1)
// as if the options were valid.
void usage(int status) {
  synopsis();
  if (status != 2) frame->finish(status);
}

// This text shares a row with the -r flag and so begins with two spaces; the entries below stand
// on rows of their own and carry the full indent.
constexpr vd::CatalogEntry kHelpR = vd::catalogEntry(46, 3,
    "  Specifies unbind operation.\n\n"
    "     The list of job steps will be unbound from whichever reservation\n"
    "     they are currently bound to or whichever reservation they\n"
    "     request to bind to.");
constexpr vd::CatalogEntry kHelpCapR = vd::catalogEntry(46, 4,
    "     Specifies the reservation to which the job steps are bound. Input\n"
    "     for the reservation ID takes the form [host.]rid[.r] where:");
constexpr vd::CatalogEntry kHelpSteps = vd::catalogEntry(46, 5,
    "     Specifies a blank-delimited list of job steps to be bound to the\n"
    "     reservation, or unbound from the reservations they are bound to.\n"
    "     Input for the job steps takes the form [host.]jobid[.stepid] where:");
constexpr vd::CatalogEntry kHelpWholeJob = vd::catalogEntry(46, 6,
    "              The default is that all steps of the job will be bound\n"
    "              or unbound.");

[[noreturn]] void extendedUsage() {
  usage(2);
  vd::printOptionsHelp(kProgram, {{Frag::kHelpQuestion},
                                  {Frag::kHelpCapH},
                                  {Frag::kHelpVersionProduces},
                                  {Frag::kHelpQuiet},
                                  {Frag::kDashR, kHelpR},
                                  {Frag::kDashCapR, Frag::kWordReservationId},
                                  {kHelpCapR},
                                  {Frag::kHelpReservationIdForm},
                                  {Frag::kWordJobsteplist},
                                  {kHelpSteps},
                                  {Frag::kHelpJobStepForm},
                                  {kHelpWholeJob}});
  frame->finish(0);
}

// bind and unbind are separate flags so that main can detect both or neither being given. The
// request owns steps, which stays null until a run of step names is read.
struct Request {
  bool quiet = false;
  bool unbind = false;
  bool bind = false;
  std::string id;
  char** steps = nullptr;
};

// A word without a leading dash starts a run of steps; anything else is an option. In "-R r1 s1 s2
// -q", r1 is taken as the reservation ID, s1 and s2 become the steps, and -q is then read as an
// option.
void readOptions(vd::ReservationWords& w, Request& r) {
  while (!w.atEnd()) {
    std::string option = w.word();
    if (option[0] != '-') {
      // A later run of steps replaces an earlier one.
      vd::freeWordList(r.steps);
      int n = 0;
      // GetStrings2 moves the cursor itself and stops at the next option, so no skip is needed.
      // The count goes unused because a null ends the list.
      r.steps = GetStrings2(w.cursor(), &n);
      continue;
    }
    // Moves past the option word, which is why the comparisons below use the copy in option and
    // why word() then gives the value of -R.
    w.nextOption(extendedUsage);
    if (option == "-q") {
      r.quiet = true;
    } else if (option == "-r") {
      r.unbind = true;
    } else if (option == "-R") {
      if (!w.valueHere()) {
        dprintfx(0x83, 47, 2,
                 "%1$s: 3861-881 The ID of an existing reservation must be provided when binding job steps to a "
                 "reservation.\n",
                 kProgram);
        usage(1);
      }
      r.bind = true;
      // The ID is copied before skip() moves past it. A repeated -R replaces the earlier ID.
      r.id = w.word();
      w.skip();
    } else {
      usage(1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Static storage keeps the frame valid until the program exits, for the functions that use it
  // through the pointer.
  static vd::CommandFrame theFrame(kProgram, vd::kWithQuiet);
  frame = &theFrame;
  vd::startReservationCommand(theFrame, argc, argv);
  vd::ReservationWords words(theFrame, synopsis, argv + 1, false);
  Request r;
  readOptions(words, r);
  // The flags are equal when neither or both of -r and -R were given; exactly one is required.
  if (r.bind == r.unbind) usage(1);
  // Null means no steps were typed at all; an empty first slot means a list without words. The
  // null test has to come first.
  if (r.steps == nullptr || r.steps[0] == nullptr) {
    dprintfx(0x83, 47, 1,
             "%1$s: 3861-880 A list of job steps must be specified when binding to or unbinding from a "
             "reservation.\n",
             kProgram);
    usage(1);
  }

  VdBindParam param;
  // The parameter block only borrows the steps and the ID text, so r must stay unchanged until
  // vd_bind returns. An unbind passes a null ID, since it names no reservation.
  param.steps = r.steps;
  param.id = r.bind ? const_cast<char*>(r.id.c_str()) : nullptr;
  param.unbind = r.bind ? 0 : 1;
  VdError* error = nullptr;
  int answer = vd_bind(kApi, &error, &param);
  // Quiet mode drops only this success message; a refusal is still reported below.
  if (answer == 0 && !r.quiet) {
    if (r.bind) {
      dprintfx(0x83, 46, 1, "%1$s: Request to bind job steps to reservation %2$s has been sent to Vandrel.\n",
               kProgram, r.id.c_str());
    } else {
      dprintfx(0x83, 46, 2,
               "%1$s: Request to unbind job steps from their respective reservations has been sent to Vandrel.\n",
               kProgram);
    }
  }
  bool bind = r.bind;
  std::string id = r.id;
  int status = vd::reportRefusal(answer, error, kProgram, "vd_bind()", "vdq", [&](int code) {
    vd::printNotCompleted(45, kProgram, "vd_bind()", code);
    if (bind) {
      dprintfx(0x83, 47, 3, "%1$s: 3861-882 Bind request failed. The job steps are not bound to reservation %2$s.\n",
               kProgram, id.c_str());
    } else {
      dprintfx(0x83, 47, 4,
               "%1$s: 3861-883 Unbind request failed. The job steps have not been unbound from their respective "
               "reservations.\n",
               kProgram);
    }
  });
  // The error is released only after reportRefusal has used it; it may still be null, which delete
  // accepts.
  delete error;
  vd::freeWordList(r.steps);
  frame->finish(status);
}
