// What the reservation commands (vdmkres, vdchres, vdrmres, vdbind) share
// of their start-up, their option values and their report of the library's
// answer: the readers of start times, numbers, signed changes, lists with
// "all" and yes/no modes with the presence rule of each command, the
// exclusion of the node-selection options, the messages about bad values
// and the lines a refused or unknown answer prints. vdqres takes the
// start-up from here too.
//
// Every reader works on the words of one command line through a cursor;
// where a value is missing or wrong it prints its message and, as the
// rules ask, the command's usage, and ends the run with status 1. Single-
// threaded commands.
#ifndef COMMANDS_SUPPORT_RESERVATION_OPTIONS_H
#define COMMANDS_SUPPORT_RESERVATION_OPTIONS_H

#include <functional>
#include <string>

class VdError;

namespace vd {

class CommandFrame;

// The start-up of a reservation command and of vdqres: the ASCII check,
// the process object (ApiProcess::create(1)) with standard output as the
// default printer throughout, the configuration check (3861-023, status
// 1), the readiness check, and the catalogue handle copied into `catd`.
void startReservationCommand(CommandFrame& frame, int argc, char** argv);

class ReservationWords {
 public:
  // The words from `first` (argv + 1) on. `synopsis` prints the command's
  // usage (its fragments and the newline) and returns. `dashValues`: a
  // value may begin with '-' (vdchres, whose values carry signs); else a
  // word beginning with '-' is no value (vdmkres, vdrmres, vdbind).
  ReservationWords(CommandFrame& frame, void (*synopsis)(), char** first, bool dashValues);
  ReservationWords(const ReservationWords&) = delete;
  ReservationWords& operator=(const ReservationWords&) = delete;

  // The current word; null at the end.
  const char* word() const { return *w_; }
  bool atEnd() const { return *w_ == nullptr; }
  // Moves past the current word.
  void skip() { ++w_; }

  // The next option word, moved past. -? prints the usage (status 0), -H
  // runs `help`, -v prints the version line (status 0); a word that does
  // not begin with '-' prints the usage, status 1.
  std::string nextOption(void (*help)());

  // Whether the current word can be the value of the option just read:
  // it exists and, unless dash values are taken, does not begin with '-'.
  bool valueHere() const;

  // The start time: the current word, and the next one as well (after one
  // blank) when it exists and does not begin with '-'.
  std::string startTime();
  // The current word as a whole number (isint, then atoix); anything else
  // prints the usage and ends with status 1.
  int wholeNumber();
  // vdchres' -t, -d and -n: a sign alone ("+", "-") applies to the next
  // word; otherwise the word is the number with its sign. *relative is
  // true when the first word began with a sign. Not a number: the usage,
  // status 1.
  int signedNumber(bool* relative);
  // Host names (GetHosts2), or, with `allowAll` and "all" as the current
  // word, the one-name list "all" alone. None: 3861-262, then the usage
  // when `withUsage` (vdrmres), status 1.
  char** hosts(bool allowAll, bool withUsage);
  // User and group names (GetStrings2). None: 3861-263 or 3861-849, then
  // the usage when `withUsage`, status 1.
  char** users(bool withUsage) { return names(false, withUsage); }
  char** groups(bool withUsage) { return names(true, withUsage); }
  // The one-name list "all" (3861-010 and status 1 when it cannot be
  // made). The caller frees it.
  char** allList();
  // The cursor itself, for the readers of the support module that a
  // command calls directly (GetStrings2).
  char*** cursor() { return &w_; }
  // "yes" (1) or "no" (0) in any case; another word prints the usage,
  // status 1.
  int mode();

  // `option` (-n, -h, -j, -f) chooses the nodes; a second one of them
  // prints 3861-039 with the others in their fixed order and the usage,
  // status 1. The same option again is no conflict.
  void selectNodesBy(const char* option);
  // The node-selection option read ("" none).
  const std::string& nodeSelection() const { return selection_; }

  // The usage, then the end of the run with `status`.
  [[noreturn]] void usageAndEnd(int status);
  // The messages of a missing value, then the usage and status 1:
  // 3861-846 (its text ending "."), 3861-872 for `option`, 3861-848 for
  // `what` (`withA`: "A %3$s is required") and 3861-250.
  [[noreturn]] void missingTime();
  [[noreturn]] void missingBlank(const char* option);
  [[noreturn]] void missingList(const char* what, bool withA, const char* option);
  [[noreturn]] void missingHosts();

 private:
  [[noreturn]] void endAfterListError(bool withUsage);
  char** names(bool groups, bool withUsage);

  CommandFrame& frame_;
  void (*synopsis_)();
  char** w_;
  bool dashValues_;
  std::string selection_;
};

// The lines of a reservation request that was not granted, and the status
// to end with: 0 for the answer 0 (nothing printed), else 1 after the
// library's messages (`err`'s chain) and, for -5, 3861-874 naming `call`
// and `checkWith`, the command that shows whether it was granted; for any
// other code `failure(code)` prints the command's own lines. Printed
// whether or not -q was given.
int reportRefusal(int answer, VdError* err, const char* program, const char* call, const char* checkWith,
                  const std::function<void(int code)>& failure);

// 3861-867 with `call` and the answer's name: catalogue set 43 (vdchres)
// or 45 (vdrmres, vdbind).
void printNotCompleted(int set, const char* program, const char* call, int answer);

}  // namespace vd

#endif
