/*
 * Takes a command from its first argument to exit: methods either return a verdict or end the run
 * through finish(), which releases the printers first. The name is held both in program_ and in
 * MyName, so rename() sets the two together. earlyOptions() stores the usage functions that
 * usageExit() and answerEarlyOption() call later, and securityModeCheck() stores the group that
 * printAuthorityRefusal() names, so each must run before its users. Checks that need the running
 * user read ApiProcess::theApiProcess, which has to be made beforehand.
 */
#include "commands/support/command_frame.h"

#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include "commands/support/arg_check.h"
#include "vdapi/auth/security_compat.h"
#include "vdapi/client/api_process.h"
#include "vdapi/config/admin_users.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/framework/vd_net_process.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/version_line.h"

namespace vd {

// The comma expression sets MyName while program_ is initialised; program_ is declared before
// printers_, so the name is in place before the printers are built.
CommandFrame::CommandFrame(const char* program, int printerSet)
    : program_((MyName = program, program)), printers_(program, printerSet) {}

void CommandFrame::rename(const char* program) {
  program_ = program;
  MyName = program;
}

void CommandFrame::checkAscii(int argc, char** argv) {
  CommandPrinters::use(printers_.out());
  if (NLS_CommandLineCheck(argc, argv, program_) == 0) return;
  printNonAsciiArguments(program_);
  finish(1);
}

void CommandFrame::earlyOptions(int argc, char** argv, void (*usage)(), void (*extendedUsage)()) {
  usage_ = usage;
  extendedUsage_ = extendedUsage;
  CommandPrinters::use(printers_.out());
  if (argc < 2) usageExit(1);
  answerEarlyOption(argv[1]);
}

void CommandFrame::answerEarlyOption(const char* word) {
  if (word == nullptr || word[0] != '-') return;
  switch (word[1]) {
    case '?':
      // No break is needed here or after finish() and version(), because none of them returns.
      usageExit(0);
    case 'H':
      CommandPrinters::use(printers_.out());
      if (extendedUsage_) extendedUsage_();
      finish(0);
    case 'v':
      version();
    default:
      return;
  }
}

void CommandFrame::usageExit(int status) {
  CommandPrinters::use(printers_.out());
  if (usage_) usage_();
  finish(status);
}

void CommandFrame::version() {
  printVersionLine(program_, printers_.out());
  finish(0);
}

void CommandFrame::failBuild(VdError* e) {
  // build() may still have its quiet printer, or none, as the default when the error arrives, so
  // standard output is restored before explaining.
  CommandPrinters::use(printers_.out());
  e->explain(1, 1);
  delete e;
  finish(1);
}

int CommandFrame::configurationCheck() {
  if (VdNetProcess::theConfig()) return 1;
  dprintfx(0x83, 1, 16, "%1$s: 3861-023 Could not obtain configuration data.\n", program_);
  return 0;
}

void CommandFrame::readinessCheck() {
  ApiProcess* process = ApiProcess::theApiProcess;
  // A missing process or readiness object counts as ready; only a negative answer ends the run.
  if (process && process->readiness() && process->readiness()->check() < 0) finish(1);
}

void CommandFrame::takeHostName() {
  if (ApiProcess::theApiProcess) OfficialHostname = ApiProcess::theApiProcess->hostName();
}

bool CommandFrame::isAdministrator() const {
  // Root is accepted before the process object is looked at, so it passes even when none exists.
  if (getuid() == 0) return true;
  ApiProcess* process = ApiProcess::theApiProcess;
  return process && user_is_vd_administrator(process->userName().c_str());
}

void CommandFrame::printAdministratorRefusal() {
  dprintfx(0x83, 1, 18, "%1$s: 3861-025 Only the Vandrel administrator is permitted to issue this command.\n",
           program_);
}

int CommandFrame::administratorCheck() {
  if (isAdministrator()) return 1;
  printAdministratorRefusal();
  return 0;
}

int CommandFrame::securityModeCheck(SecurityCheck kind) {
  bool favor = kind != SecurityCheck::kHold;
  ApiProcess* process = ApiProcess::theApiProcess;
  // Clearing first keeps a group found by an earlier call out of later refusals.
  group_.clear();
  if (dceSecurity()) {
    const char* keyword = securityMechanism() == SecurityMechanism::kDce ? "SEC_ADMIN_GROUP" : "DCE_ADMIN_GROUP";
    if (favor) {
      string name, uuid;
      if (get_my_dce_identity(process, &name, &uuid) != 0) {
        dprintfx(0x83, 8, 28,
                 "%1$s: 3861-190 DCE is enabled for this Vandrel cluster. However, %2$s is unable to determine "
                 "your DCE identity. Your DCE credentials may have expired.\n",
                 program_, program_);
        return 1;
      }
    }
    group_ = param("DCE_ADMIN_GROUP").c_str();
    if (group_.empty()) {
      dprintfx(0x83, 8, 35,
               "%1$s: 3861-191 %2$s is enabled for this Vandrel cluster. The %3$s keyword of the configuration "
               "file must be assigned a value.\n",
               program_, "DCE", keyword);
      return 1;
    }
    if (!favor) return 0;
    // Unlike isAdministrator(), this branch has no shortcut for uid 0: root too must be named an
    // administrator, and a missing process object is refused.
    if (!(process && user_is_vd_administrator(process->userName().c_str()))) {
      if (kind == SecurityCheck::kFavorUser) {
        dprintfx(0x83, 8, 36,
                 "%1$s: 3861-193  %2$s is enabled for this Vandrel cluster. Only members of the  %3$s group %4$s "
                 "are permitted to issue this command.\n",
                 program_, "DCE", "DCE", group_.c_str());
      } else {
        dprintfx(0x83, 8, 36,
                 "%1$s: 3861-193 %2$s is enabled for this Vandrel cluster. Only members of the %3$s group %4$s "
                 "are permitted to issue this command.\n",
                 program_, "DCE", "DCE", group_.c_str());
      }
      return 1;
    }
    // A remaining life of 299 is refused and 300 passes, which matches the five minutes of the
    // message.
    if (remaining_dce_cred_life() <= 299) {
      dprintfx(0x83, 8, 32,
               "%1$s: 3861-194 The requested operation did not complete since the remaining lifetimes of your "
               "DCE credentials are less than 5 minutes.\n",
               program_);
      return 1;
    }
    return 0;
  }
  if (securityMechanism() == SecurityMechanism::kTqsec) {
    group_ = param("SEC_ADMIN_GROUP").c_str();
    if (group_.empty()) {
      dprintfx(0x83, 8, 35,
               "%1$s: 3861-191 %2$s is enabled for this Vandrel cluster. The %3$s keyword of the configuration "
               "file must be assigned a value.\n",
               program_, "TQSEC", "SEC_ADMIN_GROUP");
      return 1;
    }
    // No local administrator check: the central manager decides.
    return 0;
  }
  // Reached with neither DCE nor TQSEC in force: kHold passes at once, the other kinds need the
  // plain administrator check.
  if (favor && !administratorCheck()) return 1;
  return 0;
}

void CommandFrame::printAuthorityRefusal() {
  dprintfx(0x83, 8, 36,
           "%1$s: 3861-193 %2$s is enabled for this Vandrel cluster. Only members of the %3$s group %4$s are "
           "permitted to issue this command.\n",
           program_, "TQSEC", "UNIX", group_.c_str());
}

void CommandFrame::finish(int status) {
  // exit() does not destroy automatic objects, so a frame living in main would not release its
  // printers by itself.
  printers_.release();
  exit(status);
}

}  // namespace vd
