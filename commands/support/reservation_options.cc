/*
 * Reads the words of a reservation command line one after another and reports the library's answer
 * to the request made from them. One cursor is shared by all the value readers: nextOption takes
 * an option word and leaves the cursor on the word after it, so the value has to be read before
 * the next option is asked for. A word that does not fit leads to usageAndEnd or
 * endAfterListError, which do not return, so a reader that returns has a usable value. The
 * functions outside the class turn a nonzero answer into messages and an exit status.
 */
#include "commands/support/reservation_options.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "commands/support/command_frame.h"
#include "commands/support/word_lists.h"
#include "vdapi/base/names.h"
#include "vdapi/base/text.h"
#include "vdapi/client/api_process.h"
#include "vdapi/log/catalogue.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/printer.h"
#include "vdapi/log/vd_error.h"

namespace vd {

void startReservationCommand(CommandFrame& frame, int argc, char** argv) {
  frame.checkAscii(argc, argv);
  frame.build(frame.printers().out(), [] { return ApiProcess::create(1); });
  if (!frame.configurationCheck()) frame.finish(1);
  frame.readinessCheck();
  // Without a default printer catd keeps the value it had. rulerDashes looks its texts up through
  // catd, so this has to run before a listing is printed.
  if (Printer* p = frame.printers().out()) catd = p->catalogHandle();
}

ReservationWords::ReservationWords(CommandFrame& frame, void (*synopsis)(), char** first, bool dashValues)
    : frame_(frame), synopsis_(synopsis), w_(first), dashValues_(dashValues) {}

// The caller rules out the end of the line first, since a null word cannot be made into a string.
// An empty word has no '-' and ends in the usage.
std::string ReservationWords::nextOption(void (*help)()) {
  std::string option = *w_;
  if (option[0] != '-') usageAndEnd(1);
  ++w_;
  if (option == "-?") usageAndEnd(0);
  if (option == "-H") help();
  if (option == "-v") frame_.version();
  return option;
}

// The null test comes first because the second test reads the word. An empty word counts as a
// value.
bool ReservationWords::valueHere() const { return *w_ != nullptr && (dashValues_ || (*w_)[0] != '-'); }

void ReservationWords::usageAndEnd(int status) {
  synopsis_();
  frame_.finish(status);
}

std::string ReservationWords::startTime() {
  std::string text = *w_++;
  // dashValues_ plays no part here: a second word with a '-' is taken as the next option even
  // where values may carry signs. The words "10/25" and "14:30" give "10/25 14:30"; the format is
  // not checked.
  if (*w_ != nullptr && (*w_)[0] != '-') {
    text += ' ';
    text += *w_++;
  }
  return text;
}

int ReservationWords::wholeNumber() {
  // The cursor moves only after the check, and usageAndEnd does not return, so atoix never gets a
  // null word.
  if (*w_ == nullptr || !string(*w_).isint()) usageAndEnd(1);
  return atoix(*w_++);
}

int ReservationWords::signedNumber(bool* relative) {
  const char* first = *w_;
  *relative = first != nullptr && (first[0] == '+' || first[0] == '-');
  bool negate = false;
  // Only a sign standing alone is skipped here: "-" and "5" give -5, while "-5" as one word goes
  // to wholeNumber with its sign. *relative is true for both, and false for "5". A lone sign at
  // the end of the line leaves a null word, for which wholeNumber prints the usage.
  if (first != nullptr && (strcmp(first, "+") == 0 || strcmp(first, "-") == 0)) {
    negate = first[0] == '-';
    ++w_;
  }
  int value = wholeNumber();
  return negate ? -value : value;
}

char** ReservationWords::allList() {
  char** list = vd::oneWordList("all");
  if (list == nullptr) frame_.finish(1);  // 3861-010 is printed
  return list;
}

void ReservationWords::endAfterListError(bool withUsage) {
  if (withUsage) usageAndEnd(1);
  frame_.finish(1);
}

char** ReservationWords::hosts(bool allowAll, bool withUsage) {
  // "all" counts only as the first word of the list; further on it goes to GetHosts2 like any
  // other name.
  if (allowAll && *w_ != nullptr && strcasecmp(*w_, "all") == 0) {
    ++w_;
    return allList();
  }
  int n = 0;
  char** list = GetHosts2(&w_, &n);
  // A list without names is treated like no list: it is freed, which does nothing for null, and
  // reported.
  if (list != nullptr && n > 0) return list;
  free(list);
  dprintfx(0x83, 14, 321, "%1$s: 3861-262 Encountered one or more errors while processing the list of host names.\n",
           frame_.program());
  endAfterListError(withUsage);
}

char** ReservationWords::names(bool groups, bool withUsage) {
  int n = 0;
  char** list = GetStrings2(&w_, &n);
  if (list != nullptr && n > 0) return list;
  free(list);
  if (groups) {
    dprintfx(0x83, 43, 4, "%1$s: 3861-849 Encountered one or more errors while processing the list of group names.\n",
             frame_.program());
  } else {
    dprintfx(0x83, 14, 322, "%1$s: 3861-263 Encountered one or more errors while processing the list of user names.\n",
             frame_.program());
  }
  endAfterListError(withUsage);
}

int ReservationWords::mode() {
  const char* w = *w_;
  // The comma moves the cursor past the word before the value is returned.
  if (w != nullptr && strcasecmp(w, "yes") == 0) return ++w_, 1;
  if (w != nullptr && strcasecmp(w, "no") == 0) return ++w_, 0;
  usageAndEnd(1);
}

void ReservationWords::selectNodesBy(const char* option) {
  if (!selection_.empty() && selection_ != option) {
    // With -n read before and -h now, the message names -h and lists "-n, -j, -f". The list with
    // all four stays only for an option that is none of them.
    const char* others = "-n, -h, -j, -f";
    if (strcmp(option, "-n") == 0) others = "-h, -j, -f";
    if (strcmp(option, "-h") == 0) others = "-n, -j, -f";
    if (strcmp(option, "-j") == 0) others = "-n, -h, -f";
    if (strcmp(option, "-f") == 0) others = "-n, -h, -j";
    dprintfx(0x83, 1, 31, "%1$s: 3861-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
             frame_.program(), option, others);
    usageAndEnd(1);
  }
  selection_ = option;
}

void ReservationWords::missingTime() {
  dprintfx(0x83, 43, 1,
           "%1$s: 3861-846 Time is not specified or the time format is not valid. The time should be specified "
           "using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
           frame_.program());
  usageAndEnd(1);
}

void ReservationWords::missingBlank(const char* option) {
  dprintfx(0x83, 43, 27, "%1$s: 3861-872 The argument for the %2$s option is missing or missing a blank.\n",
           frame_.program(), option);
  usageAndEnd(1);
}

void ReservationWords::missingList(const char* what, bool withA, const char* option) {
  if (withA) {
    dprintfx(0x83, 43, 3, "%1$s: 3861-848 No %2$s was specified. A %3$s is required with the %4$s option.\n",
             frame_.program(), what, what, option);
  } else {
    dprintfx(0x83, 43, 3, "%1$s: 3861-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
             frame_.program(), what, what, option);
  }
  usageAndEnd(1);
}

void ReservationWords::missingHosts() {
  dprintfx(0x83, 14, 316, "%1$s: 3861-250 No hostlist was specified. A hostlist is required with the -h option.\n",
           frame_.program());
  usageAndEnd(1);
}

int reportRefusal(int answer, VdError* err, const char* program, const char* call, const char* checkWith,
                  const std::function<void(int code)>& failure) {
  if (answer == 0) return 0;
  // vd_error gets the address of the parameter, so the caller's own pointer keeps its value.
  if (err != nullptr) vd_error(&err, 1);
  if (answer == -5) {
    dprintfx(0x83, 45, 29, "%1$s: 3861-874 %2$s returns %3$s. Please use %4$s to check whether the request has been "
             "granted.\n",
             program, call, reservation_rc(answer), checkWith);
  } else {
    failure(answer);
  }
  return 1;
}

void printNotCompleted(int set, const char* program, const char* call, int answer) {
  if (set == 43) {
    dprintfx(0x83, 43, 22, "%1$s: 3861-867 Unable to complete the request. %2$s returns %3$s.\n", program, call,
             reservation_rc(answer));
  } else {
    dprintfx(0x83, 45, 22, "%1$s: 3861-867 Unable to complete the request. %2$s returns %3$s.\n", program, call,
             reservation_rc(answer));
  }
}

}  // namespace vd
