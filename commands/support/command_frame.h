// The skeleton every user command shares: its printers, the early options
// of the first word, the making of the library's process or command object
// under a chosen default printer, the configuration and start-up checks,
// the administrator and security-mode checks and the exit path. Each
// command's main calls the steps it takes, in its own order.
//
// The administrator and security-mode checks only give early messages:
// authority is decided by the daemons from the proved identity of each
// connection, never from a name a command sends.
#ifndef COMMANDS_SUPPORT_COMMAND_FRAME_H
#define COMMANDS_SUPPORT_COMMAND_FRAME_H

#include <string>

#include "commands/support/command_printers.h"
#include "vdapi/log/printer.h"
#include "vdapi/log/vd_error.h"

namespace vd {

// What a command's security-mode check includes.
enum class SecurityCheck {
  kHold,       // the group settings only: no identity, no local administrator check
  kFavor,      // first the DCE identity, then the administrator checks
  kFavorUser,  // as kFavor, with its own DCE refusal text
};

class CommandFrame {
 public:
  // Sets MyName to `program` (which must outlive the run) and builds the
  // printers of `printerSet` (CommandPrinterSet); standard output is the
  // default.
  CommandFrame(const char* program, int printerSet);
  CommandFrame(const CommandFrame&) = delete;
  CommandFrame& operator=(const CommandFrame&) = delete;

  const char* program() const { return program_; }
  CommandPrinters& printers() { return printers_; }
  // From here on the run prints under `program` (which must outlive the
  // run): MyName and every message of the frame take it.
  void rename(const char* program);

  // 3861-297 and status 1 when an argument is not plain ASCII.
  void checkAscii(int argc, char** argv);

  // The job control commands' early options. No argument: `usage` and
  // status 1. A first word beginning with '-' whose second character is
  // '?' (`usage`, status 0), 'H' (`extendedUsage`, status 0) or 'v' (the
  // version line, status 0) ends the run; anything else returns. Each
  // prints with standard output as the default. The two functions only
  // print; the frame keeps them for answerEarlyOption and usageExit.
  void earlyOptions(int argc, char** argv, void (*usage)(), void (*extendedUsage)());
  // Answers `word` as earlyOptions answers a first word: the run ends for
  // "-?...", "-H..." and "-v..."; any other word returns. For those words
  // met later among the options.
  void answerEarlyOption(const char* word);
  // The usage given to earlyOptions, then the exit path with `status`.
  [[noreturn]] void usageExit(int status);

  // The version line on standard output, then the exit path with status 0.
  [[noreturn]] void version();

  // Runs `make` with `quietly` as the default printer (null: none), then
  // makes standard output the default again. A VdError* it throws is
  // printed with explain(1, 1) on standard output and ends the run with
  // status 1.
  template <class Make>
  auto build(Printer* quietly, Make make) -> decltype(make()) {
    CommandPrinters::use(quietly);
    try {
      auto made = make();
      CommandPrinters::use(printers_.out());
      return made;
    } catch (VdError* e) {
      failBuild(e);
    }
  }

  // 1 with a configuration in use; 0 after message 1, 16 without.
  int configurationCheck();
  // The process start-up check: when the library's readiness check answers
  // below 0 (it has printed why) the run ends with status 1.
  void readinessCheck();
  // Copies the process object's host name into OfficialHostname.
  void takeHostName();

  // The plain administrator check: true when the real uid is 0 (the
  // central manager counts root as an administrator) or the running user
  // is named an administrator (user_is_vd_administrator). Prints nothing.
  bool isAdministrator() const;
  // Message 1, 18 ("Only the Vandrel administrator is permitted ...").
  void printAdministratorRefusal();
  // 1 when isAdministrator(); 0 after message 1, 18 otherwise. A command
  // with a refusal of its own asks isAdministrator() and prints it.
  int administratorCheck();
  // The security-mode check of `kind`: 0 when the command may go on, 1
  // after its refusal. The group it found (DCE or TQSEC) is kept for
  // printAuthorityRefusal.
  int securityModeCheck(SecurityCheck kind);
  // The central manager's refusal for lack of authority: message 8, 36
  // with the group the security-mode check found. Printed even under -q.
  void printAuthorityRefusal();

  // No default printer, the printers released, exit(status).
  [[noreturn]] void finish(int status);

 private:
  [[noreturn]] void failBuild(VdError* e);

  const char* program_;
  CommandPrinters printers_;
  std::string group_;
  void (*usage_)() = nullptr;
  void (*extendedUsage_)() = nullptr;
};

}  // namespace vd

#endif
